// A machine file's audio world, captured in real time through the Core Audio seam.

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <functional>
#include <numbers>
#include <thread>

#include "core/byte_order.hpp"
#include "platform/api/core_audio.hpp"
#include "platform/api/process_loopback.hpp"
#include "platform/sim/core_audio.hpp"
#include "platform/sim/machine.hpp"

namespace zarn::platform::sim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kOneSecond = 10'000'000;  // 100-ns units
constexpr std::int64_t k20Ms = 200'000;

Machine call_machine() {
  auto machine = parse_machine(R"({"audio": {
      "endpoints": [
        {"id": "mic", "name": "Mic", "flow": "capture", "default_for": ["communications"],
         "mix_format": {"channels": 1}, "plays": {"tone": {"frequency": 440, "level": 0.25}}},
        {"id": "headset", "name": "Headset", "flow": "render",
         "default_for": ["communications"]}],
      "sessions": [{"pid": 4242, "endpoint": "headset"},
                   {"pid": 99, "endpoint": "headset", "state": "expired"}],
      "processes": [
        {"pid": 4242, "image_path": null,
         "plays": {"tone": {"frequency": 1000, "level": 0.25}}},
        {"pid": 99, "image_path": null, "plays": {"tone": {"frequency": 3000, "level": 0.5}}}]}})");
  EXPECT_TRUE(machine) << machine.error().full();
  return machine ? std::move(*machine) : Machine{};
}

// What a capture loop read: float samples of channel 0, positions checked on the way.
struct Captured {
  std::vector<float> samples;
  std::uint32_t channels = 0;
  std::uint32_t packets = 0;
  std::uint32_t wakes = 0;  // event waits that returned signalled
  // From Start to the last drain's beginning and end.
  Clock::duration before_last_drain{};
  Clock::duration after_last_drain{};
  bool positions_follow = true;  // device positions contiguous, QPC at 10 ms steps
  std::uint64_t first_qpc = 0;
};

// Drains the ready packets; false on a failed call.
bool drain(CaptureClient& capture, Captured& out, std::uint32_t rate) {
  for (;;) {
    const auto size = capture.get_next_packet_size();
    if (!size) return false;
    if (*size == 0) return true;
    const auto packet = capture.get_buffer();
    if (!packet || packet->frames != *size || packet->flags != 0) return false;
    const std::uint64_t expected = out.samples.size();
    const std::uint64_t qpc_step = 10'000'000 / 100;
    if (out.packets == 0) out.first_qpc = packet->qpc_position;
    out.positions_follow = out.positions_follow && packet->device_position == expected &&
                           packet->qpc_position == out.first_qpc + out.packets * qpc_step &&
                           packet->frames == rate / 100;
    for (std::uint32_t i = 0; i < packet->frames; ++i) {
      out.samples.push_back(std::bit_cast<float>(core::read_le32(
          std::span(packet->data, static_cast<std::size_t>(packet->frames) * 4 * out.channels),
          static_cast<std::size_t>(i) * 4 * out.channels)));
    }
    ++out.packets;
    if (capture.release_buffer(packet->frames).failed()) return false;
  }
}

// Initialises `client` in `format` (32-bit float), starts it and reads for `duration`.
Captured capture(AudioClient& client, std::uint32_t flags, const WaveFormatBytes& format,
                 Clock::duration duration) {
  Captured out;
  out.channels = core::read_le16(format, kWaveFormatChannelsAt);
  const std::uint32_t rate = core::read_le32(format, kWaveFormatRateAt);
  EXPECT_EQ(client.initialize_shared(flags | kStreamFlagsEventCallback, kOneSecond, 0, format),
            kSOk);
  auto event = create_event(false, false);
  EXPECT_EQ(client.set_event_handle(*event), kSOk);
  auto capture_client = client.get_capture_client();
  EXPECT_TRUE(capture_client && *capture_client);
  if (!capture_client || !*capture_client) return out;
  const auto started = Clock::now();
  EXPECT_EQ(client.start(), kSOk);
  while (out.after_last_drain < duration) {
    if (wait_for_single_object(*event, 200) == kWaitObject0) ++out.wakes;
    out.before_last_drain = Clock::now() - started;
    EXPECT_TRUE(drain(**capture_client, out, rate));
    out.after_last_drain = Clock::now() - started;
  }
  EXPECT_EQ(client.stop(), kSOk);
  return out;
}

// Checks the samples against `expected(frame)` and their count against the time taken.
void expect_signal(const Captured& captured, std::uint32_t rate,
                   const std::function<double(std::size_t)>& expected) {
  EXPECT_TRUE(captured.positions_follow);
  const auto frames_in = [&](Clock::duration span) {
    return static_cast<double>(rate) * std::chrono::duration<double>(span).count();
  };
  // Every packet ready when the last drain began, none early.
  EXPECT_LE(static_cast<double>(captured.samples.size()), frames_in(captured.after_last_drain));
  EXPECT_GE(static_cast<double>(captured.samples.size()),
            frames_in(captured.before_last_drain - 20ms));
  // One wake-up per packet at most (a loaded machine may merge some), no spinning.
  EXPECT_GE(captured.wakes, 1u);
  EXPECT_LE(captured.wakes, captured.packets + 2);
  double worst = 0;
  for (std::size_t i = 0; i < captured.samples.size(); ++i) {
    worst = std::max(worst, std::abs(captured.samples[i] - expected(i)));
  }
  EXPECT_LT(worst, 1e-5);
}

double tone(double frequency, double level, std::uint32_t rate, std::size_t frame) {
  return level * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(frame) / rate);
}

class RealTimeAudioTest : public ::testing::Test {
 protected:
  RealTimeAudioTest() { EXPECT_TRUE(co_initialize_multithreaded().succeeded()); }
  ~RealTimeAudioTest() override { co_uninitialize(); }

  AudioClient default_client(DataFlow flow) {
    auto enumerator = create_device_enumerator();
    auto device = (*enumerator)->get_default_audio_endpoint(flow, DeviceRole::Communications);
    return std::move(**(*device)->activate_audio_client());
  }

  ScopedMachine machine_{call_machine()};
};

TEST_F(RealTimeAudioTest, TheMicrophoneAndTheLoopbacksDeliverTheirTonesInRealTime) {
  const auto real_start = Clock::now();
  EXPECT_GE(audio_clock().now(), real_start);  // the audio clock is the steady clock

  AudioClient mic = default_client(DataFlow::Capture);
  const auto mix = mic.get_mix_format();
  ASSERT_TRUE(mix);
  EXPECT_EQ(core::read_le16(*mix, kWaveFormatChannelsAt), 1u);
  const Captured heard = capture(mic, 0, *mix, 300ms);
  EXPECT_GE(Clock::now() - real_start, 300ms);  // waits really waited
  expect_signal(heard, 48000, [](std::size_t i) { return tone(440, 0.25, 48000, i); });

  // The headset's loopback hears the softphone's session, not the expired one's.
  AudioClient headset = default_client(DataFlow::Render);
  const Captured loopback =
      capture(headset, kStreamFlagsLoopback, *headset.get_mix_format(), 150ms);
  EXPECT_EQ(loopback.channels, 2u);
  expect_signal(loopback, 48000, [](std::size_t i) { return tone(1000, 0.25, 48000, i); });

  // The softphone's own loopback, float mono at 16 kHz.
  const auto completion = std::make_shared<Event>(std::move(*create_event(true, false)));
  const auto operation = std::move(**activate_process_loopback_async(4242, completion));
  ASSERT_EQ(wait_for_single_object(*completion, 1000), kWaitObject0);
  auto result = std::move(*operation.get_activate_result());
  AudioClient process = std::move(**result.activated->query_audio_client());
  const Captured own = capture(process, kStreamFlagsLoopback,
                               wave_format(kWaveFormatIeeeFloat, 1, 16000, 32), 150ms);
  expect_signal(own, 16000, [](std::size_t i) { return tone(1000, 0.25, 16000, i); });
}

// The microphone's positions count frames of its 48 kHz mix format: 3 per frame of a
// converted 16 kHz stream.
constexpr std::uint64_t kUnitsPerFrame = 3;

// A packet read after `next`: it follows on, or (a loaded machine kept the reader away for
// longer than the buffer) comes after a gap and says so.
void expect_follows(const CapturePacket& packet, std::uint64_t next) {
  if (packet.device_position == next) {
    EXPECT_EQ(packet.flags, 0u);
  } else {
    EXPECT_GT(packet.device_position, next);
    EXPECT_EQ(packet.flags, kBufferFlagsDataDiscontinuity);
  }
}

TEST_F(RealTimeAudioTest, UnreadPacketsOverflowTheBufferAndAStoppedStreamIsQuiet) {
  AudioClient mic = default_client(DataFlow::Capture);
  // The requested format, converted: 16-bit PCM at 16 kHz, with a 20 ms buffer.
  const auto format = wave_format(kWaveFormatPcm, 1, 16000, 16);
  ASSERT_EQ(mic.initialize_shared(kStreamFlagsEventCallback | kStreamFlagsAutoConvertPcm, k20Ms, 0,
                                  format),
            kSOk);
  auto event = create_event(false, false);
  ASSERT_EQ(mic.set_event_handle(*event), kSOk);
  auto capture = std::move(**mic.get_capture_client());
  ASSERT_EQ(mic.start(), kSOk);
  std::this_thread::sleep_for(80ms);  // 8 packets, 2 fit in the buffer

  auto first = capture.get_buffer();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->flags, kBufferFlagsDataDiscontinuity);
  EXPECT_EQ(first->frames, 160u);
  EXPECT_GE(first->device_position, 6u * 480);
  EXPECT_EQ(first->device_position % 480, 0u);
  const std::uint64_t first_frame = first->device_position / kUnitsPerFrame;
  for (std::uint32_t i = 0; i < first->frames; ++i) {
    const auto sample = static_cast<std::int16_t>(
        core::read_le16(std::span(first->data, first->frames * 2), i * 2));
    EXPECT_NEAR(sample, 32767 * tone(440, 0.25, 16000, first_frame + i), 1.0);
  }
  std::uint64_t next = first->device_position + first->frames * kUnitsPerFrame;
  ASSERT_EQ(capture.release_buffer(first->frames), kSOk);
  auto second = capture.get_buffer();
  ASSERT_TRUE(second && second->frames == 160u);
  expect_follows(*second, next);
  next = second->device_position + second->frames * kUnitsPerFrame;
  ASSERT_EQ(capture.release_buffer(second->frames), kSOk);

  // Stopped: what was ready stays readable, nothing more comes and the event stays quiet.
  ASSERT_EQ(mic.stop(), kSOk);
  while (*capture.get_next_packet_size() > 0) {
    const auto packet = capture.get_buffer();
    ASSERT_TRUE(packet);
    expect_follows(*packet, next);
    next = packet->device_position + packet->frames * kUnitsPerFrame;
    ASSERT_EQ(capture.release_buffer(packet->frames), kSOk);
  }
  EXPECT_EQ(wait_for_single_object(*event, 40), kWaitTimeout);
  EXPECT_EQ(*capture.get_next_packet_size(), 0u);

  // Restarted: the positions go on.
  ASSERT_EQ(mic.start(), kSOk);
  ASSERT_EQ(wait_for_single_object(*event, 1000), kWaitObject0);
  const auto resumed = capture.get_buffer();
  ASSERT_TRUE(resumed && resumed->frames == 160u);
  expect_follows(*resumed, next);
  ASSERT_EQ(capture.release_buffer(resumed->frames), kSOk);
  ASSERT_EQ(mic.stop(), kSOk);
}

}  // namespace
}  // namespace zarn::platform::sim
