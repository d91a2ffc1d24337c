#include "audio/capture/capture_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "audio/capture/com_scope.hpp"
#include "audio/capture/endpoint_client.hpp"
#include "audio/capture/testing/sim_capture.hpp"
#include "core/testing/log_capture.hpp"
#include "platform/sim/core_audio.hpp"
#include "platform/sim/machine.hpp"

namespace zarn::audio {
namespace {

namespace sim = platform::sim;
using core::testing::LogCapture;
using core::testing::LogRecord;
using runtime::Instant;
using testing::microphone;
using testing::pcm16_bytes;
using testing::pcm16_packets;
using testing::speakers;
using namespace std::chrono_literals;

constexpr CaptureOptions kMicOptions{2s, 2s};

struct LoopSetup {
  bool loopback = false;
  CaptureOptions options{};
  // The stop event is signalled this long after Start.
  std::optional<std::chrono::nanoseconds> stop_after{};
  // The consumer has released its receiver before the stream starts.
  bool consumer_gone = false;
};

struct LoopRun {
  std::optional<AudioEvent> terminal;
  std::vector<AudioEvent> events;  // what the consumer received, in order
  Instant started;                 // virtual time of Start
  Instant ended;                   // virtual time when the loop returned
};

std::vector<AudioEvent> take_all(AudioEventQueue::Receiver& receiver) {
  std::vector<AudioEvent> events;
  for (;;) {
    auto received = receiver.try_recv();
    if (received.status != runtime::RecvStatus::Received) return events;
    events.push_back(std::move(*received.item));
  }
}

std::vector<PcmChunk> chunks_of(const std::vector<AudioEvent>& events) {
  std::vector<PcmChunk> chunks;
  for (const auto& event : events) {
    if (const PcmChunk* chunk = event.as_chunk()) chunks.push_back(*chunk);
  }
  return chunks;
}

std::vector<std::string> kinds_of(const std::vector<AudioEvent>& events) {
  std::vector<std::string> kinds;
  for (const auto& event : events) {
    if (event.as_chunk() != nullptr) {
      kinds.push_back("Chunk@" + std::to_string(event.as_chunk()->device_position));
    } else {
      kinds.push_back(debug_text(event));
    }
  }
  return kinds;
}

bool is_ended(const std::optional<AudioEvent>& event) {
  return event && std::holds_alternative<AudioEvent::Ended>(event->value);
}

bool is_invalidated(const std::optional<AudioEvent>& event) {
  return event && std::holds_alternative<AudioEvent::Invalidated>(event->value);
}

class CaptureLoopTest : public ::testing::Test {
 protected:
  // Opens `endpoint` in a world of its own, starts it and runs the loop on this thread in
  // virtual time.
  LoopRun run(sim::SimEndpoint endpoint, LoopSetup setup = {}) {
    LoopRun out;
    sim::ScopedAudio audio(sim::SimAudio{{endpoint}});
    auto opened = open_endpoint_client(endpoint.id, endpoint.flow, setup.loopback);
    if (!opened) {
      ADD_FAILURE() << opened.error().full();
      return out;
    }
    auto capture = platform::require_interface(opened->client.get_capture_client(), "GetService");
    auto stop = platform::create_event(true, false);
    if (!capture || !stop) {
      ADD_FAILURE() << "no capture client or stop event";
      return out;
    }
    auto queue = make_audio_event_queue();
    if (setup.consumer_gone) queue.receiver.release();
    receiver_ = std::move(queue.receiver);
    delivery_.emplace(std::move(queue.sender));

    out.started = audio.clock().now();
    if (setup.stop_after) sim::schedule_set_event(*stop, out.started + *setup.stop_after);
    EXPECT_EQ(opened->client.start(), platform::kSOk);
    out.terminal = run_capture_loop(*opened, *capture, *stop, setup.options, *delivery_,
                                    platform::audio_clock());
    out.ended = audio.clock().now();
    out.events = take_all(receiver_);
    return out;
  }

  std::vector<LogRecord> logs(std::string_view message) const { return logs_.find(message); }

  sim::ScopedMachine machine_{sim::Machine{}};
  ComScope apartment_ = *ComScope::enter();
  LogCapture logs_;
  std::optional<Delivery> delivery_;
  AudioEventQueue::Receiver receiver_;
};

TEST_F(CaptureLoopTest, InOrderPacketsBecomeStampedChunksAndStopFlushesTheOpenOne) {
  // 16 packets of 10 ms (2560 samples): two whole chunks and 512 samples open at the stop.
  const LoopRun run = this->run(microphone(pcm16_packets(16, 160, 10ms)), {.stop_after = 200ms});

  EXPECT_TRUE(is_ended(run.terminal));
  EXPECT_EQ(run.ended, run.started + 200ms);
  ASSERT_EQ(kinds_of(run.events),
            (std::vector<std::string>{"Chunk@0", "Chunk@1024", "Chunk@2048"}));
  const auto chunks = chunks_of(run.events);
  for (const auto& chunk : chunks) {
    EXPECT_EQ(chunk.samples.size(), 1024u);
    EXPECT_FALSE(chunk.silent_flag);
  }
  // Packet i carries samples of value i + 1, in order.
  EXPECT_EQ(chunks[0].samples[0], 1);
  EXPECT_EQ(chunks[0].samples[159], 1);
  EXPECT_EQ(chunks[0].samples[160], 2);
  EXPECT_EQ(chunks[0].samples[1023], 7);
  EXPECT_EQ(chunks[1].samples[0], 7);
  EXPECT_EQ(chunks[2].samples[511], 16);
  EXPECT_TRUE(std::all_of(chunks[2].samples.begin() + 512, chunks[2].samples.end(),
                          [](std::int16_t s) { return s == 0; }));
  // Stamps and capture times: each chunk starts where its first sample was captured.
  EXPECT_EQ(chunks[0].qpc_100ns, static_cast<std::int64_t>(sim::qpc_at(run.started)));
  EXPECT_EQ(chunks[0].captured_at, run.started);
  // Chunk 1 starts 64 samples into the packet that arrived at 60 ms.
  EXPECT_EQ(chunks[1].qpc_100ns,
            static_cast<std::int64_t>(sim::qpc_at(run.started + 60ms)) + 64 * 625);
  EXPECT_EQ(chunks[1].captured_at, run.started + 64ms);
  EXPECT_EQ(chunks[2].captured_at, run.started + 128ms);
}

TEST_F(CaptureLoopTest, DiscontinuityWithoutAJumpIsLoggedAndTheAudioKept) {
  auto packets = pcm16_packets(8, 160, 10ms);
  packets[3].flags = platform::kBufferFlagsDataDiscontinuity;
  const LoopRun run = this->run(microphone(packets), {.stop_after = 100ms});

  EXPECT_TRUE(is_ended(run.terminal));
  EXPECT_EQ(kinds_of(run.events), (std::vector<std::string>{"Chunk@0", "Chunk@1024"}));
  EXPECT_EQ(chunks_of(run.events)[0].samples[480], 4);
  const auto debug = logs("DATA_DISCONTINUITY without a position jump");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].level, core::log::Level::Debug);
  EXPECT_EQ(debug[0].target, "tavrel_audio::windows::stream");
}

TEST_F(CaptureLoopTest, SilentPacketsGiveZerosAndOnlyAllSilentChunksAreMarked) {
  auto packets = pcm16_packets(13, 160, 10ms);
  for (std::size_t i = 0; i < 7; ++i) {  // samples 0..1119: silent, without a buffer
    packets[i].flags = platform::kBufferFlagsSilent;
    packets[i].null_data = true;
  }
  packets[7].flags = platform::kBufferFlagsSilent;  // with a buffer of non-zero bytes
  packets[7].data = pcm16_bytes(160, 9);
  const LoopRun run = this->run(microphone(packets), {.stop_after = 200ms});

  const auto chunks = chunks_of(run.events);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_TRUE(chunks[0].silent_flag);
  EXPECT_TRUE(std::all_of(chunks[0].samples.begin(), chunks[0].samples.end(),
                          [](std::int16_t s) { return s == 0; }));
  // Chunk 1 mixes silent packets 6 and 7 with audible ones.
  EXPECT_FALSE(chunks[1].silent_flag);
  EXPECT_TRUE(std::all_of(chunks[1].samples.begin(), chunks[1].samples.begin() + 256,
                          [](std::int16_t s) { return s == 0; }));
  EXPECT_EQ(chunks[1].samples[256], 9);  // packet 8
  EXPECT_FALSE(chunks[2].silent_flag);
}

TEST_F(CaptureLoopTest, CaptureTimesFollowThePacketTimestamps) {
  // One chunk per packet, 64 ms apart.
  auto packets = pcm16_packets(5, 1024, 64ms);
  packets[0].flags = platform::kBufferFlagsTimestampError;
  packets[2].qpc_position = sim::qpc_at(sim::virtual_clock().now() + 1h);  // in the future
  packets[4].qpc_position = sim::qpc_at(sim::virtual_clock().now() + 256ms - 5ms);
  // QueryPerformanceCounter is read for packets 1, 2, 3, ...; the third read fails.
  sim::fail_nth(sim::Call::QueryPerformanceCounter, 3, 0);
  const LoopRun run = this->run(microphone(packets), {.stop_after = 1s});

  const auto chunks = chunks_of(run.events);
  ASSERT_EQ(chunks.size(), 5u);
  EXPECT_EQ(chunks[0].captured_at, std::nullopt);               // timestamp error
  EXPECT_EQ(chunks[1].captured_at, run.started + 64ms);         // arrived when captured
  EXPECT_EQ(chunks[2].captured_at, run.started + 128ms);        // future stamp: now
  EXPECT_EQ(chunks[3].captured_at, std::nullopt);               // no performance counter
  EXPECT_EQ(chunks[4].captured_at, run.started + 256ms - 5ms);  // 5 ms old on arrival
  EXPECT_EQ(logs("packet carries TIMESTAMP_ERROR; QPC unreliable").size(), 1u);
}

TEST_F(CaptureLoopTest, PositionGapsBecomeSilenceInTheChunkAndAGapEvent) {
  // 51 packets in order lock the clock; the 52nd starts 2000 frames late.
  auto packets = pcm16_packets(52, 160, 10ms);
  packets[51].device_position = 51 * 160 + 2000;
  const LoopRun run = this->run(microphone(packets), {.stop_after = 600ms});

  EXPECT_TRUE(is_ended(run.terminal));
  const std::vector<std::string> expected = {
      "Chunk@0",    "Chunk@1024", "Chunk@2048",
      "Chunk@3072", "Chunk@4096", "Chunk@5120",
      "Chunk@6144", "Chunk@7168", "Gap { missing_samples: 1968 }",
      "Chunk@10160"};
  EXPECT_EQ(kinds_of(run.events), expected);
  const auto chunks = chunks_of(run.events);
  // 992 samples of audio, then 32 of the missing ones as silence.
  EXPECT_EQ(chunks[7].samples[991], 51);
  EXPECT_TRUE(std::all_of(chunks[7].samples.begin() + 992, chunks[7].samples.end(),
                          [](std::int16_t s) { return s == 0; }));
  EXPECT_EQ(chunks[8].samples[0], 52);
  const auto gaps = logs("device clock gap");
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].text(),
            "device clock gap missing=2000 discontinuity=false position_rate=16000");
}

TEST_F(CaptureLoopTest, AGapInAFortyEightKilohertzStreamIsCountedInSixteenKilohertzSamples) {
  // The device's own format, 48 kHz mono 16-bit: 480 frames (160 samples at 16 kHz) per
  // packet. 51 packets lock the clock; the 52nd starts 2400 frames (800 samples) late.
  auto packets = pcm16_packets(52, 480, 10ms);
  packets[51].device_position = 51 * 480 + 2400;
  sim::SimEndpoint mic =
      microphone(packets, platform::wave_format(platform::kWaveFormatPcm, 1, 48000, 16));
  mic.autoconvert = false;
  const LoopRun run = this->run(mic, {.stop_after = 600ms});

  EXPECT_TRUE(is_ended(run.terminal));
  // 8160 samples: seven chunks and 992 open; 32 of the 800 missing complete the eighth.
  const std::vector<std::string> expected = {
      "Chunk@0",    "Chunk@1024", "Chunk@2048",
      "Chunk@3072", "Chunk@4096", "Chunk@5120",
      "Chunk@6144", "Chunk@7168", "Gap { missing_samples: 768 }",
      "Chunk@8960"};
  EXPECT_EQ(kinds_of(run.events), expected);
  EXPECT_EQ(logs("device clock gap").at(0).text(),
            "device clock gap missing=2400 discontinuity=false position_rate=48000");
}

TEST_F(CaptureLoopTest, AJumpPastTheThresholdFlushesAndInvalidates) {
  auto packets = pcm16_packets(5, 160, 10ms);
  packets[3].device_position = 3 * 160 + 32000;  // 2 s at 16 kHz
  const auto releases = sim::call_count(sim::Call::ReleaseBuffer);
  const LoopRun run = this->run(microphone(packets), {.options = kMicOptions});

  EXPECT_TRUE(is_invalidated(run.terminal));
  EXPECT_EQ(run.ended, run.started + 30ms);
  ASSERT_EQ(kinds_of(run.events), (std::vector<std::string>{"Chunk@0"}));
  const auto& chunk = *run.events[0].as_chunk();
  EXPECT_EQ(chunk.samples[479], 3);
  // The jumping packet's samples are not delivered.
  EXPECT_TRUE(std::all_of(chunk.samples.begin() + 480, chunk.samples.end(),
                          [](std::int16_t s) { return s == 0; }));
  EXPECT_EQ(sim::call_count(sim::Call::ReleaseBuffer), releases + 4);  // the jumping one too
  const auto warnings = logs("device clock jumped past the invalidation threshold; re-bind");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, core::log::Level::Warn);
  EXPECT_EQ(warnings[0].text(),
            "device clock jumped past the invalidation threshold; re-bind missing=32000 "
            "rate=16000 position_rate=16000");
}

TEST_F(CaptureLoopTest, AFullQueueDropsAndOwesWithoutStoppingTheLoop) {
  // 70 chunks for a queue of 64 that nobody drains until the end.
  const LoopRun run = this->run(microphone(pcm16_packets(70, 1024, 64ms)), {.stop_after = 5s});

  EXPECT_TRUE(is_ended(run.terminal));
  ASSERT_EQ(run.events.size(), 64u);
  EXPECT_EQ(run.events.back().as_chunk()->device_position, 63u * 1024);
  EXPECT_EQ(delivery_->dropped(), 6u);
  EXPECT_EQ(delivery_->owed_samples(), 6u * 1024);
  EXPECT_EQ(logs("consumer is behind; dropping capture chunks").size(), 3u);  // 1st, 2nd, 4th
  // The thread then offers its terminal event: the owed samples go first.
  EXPECT_TRUE(delivery_->deliver_event(std::move(*run.terminal)));
  EXPECT_EQ(kinds_of(take_all(receiver_)),
            (std::vector<std::string>{"Gap { missing_samples: 6144 }", "Ended"}));
}

TEST_F(CaptureLoopTest, AConsumerThatHasGoneEndsTheLoopWithoutATerminalEvent) {
  const auto buffers = sim::call_count(sim::Call::GetBuffer);
  const LoopRun run = this->run(microphone(pcm16_packets(20, 160, 10ms)),
                                {.stop_after = 1s, .consumer_gone = true});

  EXPECT_EQ(run.terminal, std::nullopt);
  // The first chunk is complete with the packet of 60 ms; nothing is read after it.
  EXPECT_EQ(run.ended, run.started + 60ms);
  EXPECT_EQ(sim::call_count(sim::Call::GetBuffer), buffers + 7);
}

TEST_F(CaptureLoopTest, FailedCaptureCallsInvalidateWithoutFlushing) {
  struct Case {
    std::string_view what;
    sim::Call call;
    std::uint32_t nth;
    std::uint32_t code;
    core::log::Level level;
    std::string_view log;
  };
  // 160-frame packets: the 7th completes the first chunk.
  const Case cases[] = {
      {"next packet size", sim::Call::GetNextPacketSize, 5, 0x88890004, core::log::Level::Warn,
       "AUDCLNT_E_DEVICE_INVALIDATED what=GetNextPacketSize"},
      {"buffer", sim::Call::GetBuffer, 7, 0x88890004, core::log::Level::Warn,
       "AUDCLNT_E_DEVICE_INVALIDATED what=GetBuffer"},
      {"buffer, other error", sim::Call::GetBuffer, 3, 0x8007000E, core::log::Level::Error,
       "capture call failed; treating as invalidated what=GetBuffer error=Not enough memory "
       "resources are available to complete this operation. (0x8007000E)"},
      // The packet that completed a chunk fails to release: its events are discarded.
      {"release", sim::Call::ReleaseBuffer, 7, 0x80004005, core::log::Level::Error,
       "capture call failed; treating as invalidated what=ReleaseBuffer error=Unspecified "
       "error (0x80004005)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture logs;
    sim::fail_nth(c.call, c.nth, c.code);
    const LoopRun run = this->run(microphone(pcm16_packets(20, 160, 10ms)), {.stop_after = 1s});
    EXPECT_TRUE(is_invalidated(run.terminal));
    EXPECT_TRUE(run.events.empty()) << run.events.size();
    const auto records = logs.records();
    const auto failure = std::find_if(records.begin(), records.end(), [](const LogRecord& r) {
      return r.level >= core::log::Level::Warn;
    });
    ASSERT_NE(failure, records.end());
    EXPECT_EQ(failure->level, c.level);
    EXPECT_EQ(failure->text(), c.log);
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const LogRecord& r) { return r.level >= core::log::Level::Warn; }),
              1);
  }
}

TEST_F(CaptureLoopTest, ADeviceThatGoesAwayMidStreamInvalidatesIt) {
  sim::SimEndpoint mic = microphone(pcm16_packets(10, 160, 10ms));
  mic.invalidated_after = 55ms;
  const LoopRun run = this->run(mic);  // event-driven, no timeout: the device's end wakes it

  EXPECT_TRUE(is_invalidated(run.terminal));
  EXPECT_EQ(run.ended, run.started + 55ms);
  EXPECT_TRUE(run.events.empty());  // 960 samples were open; they are not flushed
  ASSERT_EQ(logs("AUDCLNT_E_DEVICE_INVALIDATED").size(), 1u);
  EXPECT_EQ(logs("AUDCLNT_E_DEVICE_INVALIDATED")[0].text(),
            "AUDCLNT_E_DEVICE_INVALIDATED what=GetNextPacketSize");
  EXPECT_TRUE(logs("capture call failed; treating as invalidated").empty());
}

TEST_F(CaptureLoopTest, AMicrophoneSilentPastTheIdleTimeoutIsInvalidated) {
  const LoopRun run = this->run(microphone(pcm16_packets(6, 160, 10ms)), {.options = kMicOptions});

  EXPECT_TRUE(is_invalidated(run.terminal));
  // The last packet came at 50 ms; the 2000 ms wait then ran out.
  EXPECT_EQ(run.ended, run.started + 2050ms);
  ASSERT_EQ(kinds_of(run.events), (std::vector<std::string>{"Chunk@0"}));  // flushed
  const auto warnings = logs("no packets past the idle timeout; re-bind");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].text(), "no packets past the idle timeout; re-bind idle=2s");
}

TEST_F(CaptureLoopTest, PacketsWithinTheIdleTimeoutKeepTheMicrophoneOpen) {
  // Packets 1.9 s apart never let the idle timeout pass.
  const LoopRun run = this->run(microphone(pcm16_packets(4, 160, 1900ms)),
                                {.options = kMicOptions, .stop_after = 6s});
  EXPECT_TRUE(is_ended(run.terminal));
  EXPECT_EQ(run.ended, run.started + 6s);
  EXPECT_TRUE(logs("no packets past the idle timeout; re-bind").empty());
}

TEST_F(CaptureLoopTest, APolledLoopbackWithNothingPlayingKeepsPolling) {
  const auto polls = sim::call_count(sim::Call::GetNextPacketSize);
  const LoopRun run = this->run(speakers(), {.loopback = true, .stop_after = 1s});

  EXPECT_TRUE(is_ended(run.terminal));
  EXPECT_EQ(run.ended, run.started + 1s);
  EXPECT_TRUE(run.events.empty());
  // Every 10 ms until the stop at 1 s (which wins over the timeout due then).
  EXPECT_EQ(sim::call_count(sim::Call::GetNextPacketSize), polls + 99);
}

TEST_F(CaptureLoopTest, APolledLoopbackReadsEveryPacketReadyAtEachPoll) {
  // A packet every 5 ms: each 10 ms poll drains the two that are ready.
  auto packets = pcm16_packets(16, 160, 5ms);
  const LoopRun run = this->run(speakers(packets), {.loopback = true, .stop_after = 200ms});
  EXPECT_EQ(kinds_of(run.events),
            (std::vector<std::string>{"Chunk@0", "Chunk@1024", "Chunk@2048"}));
}

TEST_F(CaptureLoopTest, AFailedWaitInvalidatesWithoutFlushing) {
  for (const std::uint32_t result : {platform::kWaitFailed, platform::kWaitAbandoned0}) {
    SCOPED_TRACE(result);
    LogCapture logs;
    // The first waits deliver three packets; the fourth wait fails.
    sim::fail_nth(sim::Call::WaitForMultipleObjects, 4, result);
    const LoopRun run = this->run(microphone(pcm16_packets(10, 160, 10ms)), {.stop_after = 1s});
    EXPECT_TRUE(is_invalidated(run.terminal));
    EXPECT_TRUE(run.events.empty());
    const auto errors = logs.find("WaitForMultipleObjects failed");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, core::log::Level::Error);
    EXPECT_EQ(errors[0].text(), "WaitForMultipleObjects failed code=" + std::to_string(result));
  }
}

TEST_F(CaptureLoopTest, AMeasuredPositionRateIsAdoptedAndLogged) {
  // A 16 kHz stream whose positions count 3 per frame (a 48 kHz counter).
  auto packets = pcm16_packets(53, 160, 10ms);
  for (std::size_t i = 0; i < packets.size(); ++i) packets[i].device_position = i * 480;
  const LoopRun run = this->run(microphone(packets), {.stop_after = 600ms});

  EXPECT_TRUE(is_ended(run.terminal));
  for (const auto& event : run.events) EXPECT_NE(event.as_chunk(), nullptr) << debug_text(event);
  const auto reports =
      logs("device position rate disagrees with the reported rate; adopting the measured one");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].text(),
            "device position rate disagrees with the reported rate; adopting the measured one "
            "endpoint={0.0.1.00000000}.{mic-1} configured=16000 previous=16000 measured=48000 "
            "adopted=48000");
  EXPECT_TRUE(logs("device clock gap").empty());
}

TEST_F(CaptureLoopTest, AnImplausiblePositionRateIsLoggedOnce) {
  // Positions that advance by 1 per 10 frames: 1600 per second.
  auto packets = pcm16_packets(60, 160, 10ms);
  for (std::size_t i = 0; i < packets.size(); ++i) packets[i].device_position = i * 16;
  const LoopRun run = this->run(microphone(packets), {.stop_after = 700ms});
  const auto reports = logs("device position rate measured implausible; keeping the reported rate");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].text(),
            "device position rate measured implausible; keeping the reported rate "
            "endpoint={0.0.1.00000000}.{mic-1} configured=16000 current=16000 measured=1600");
}

TEST_F(CaptureLoopTest, TheMixFormatIsConvertedToSixteenKilohertzChunks) {
  // 48 kHz stereo float, as the device mixes it: 480 frames (3840 bytes) every 10 ms.
  sim::SimEndpoint mic = microphone({}, testing::float48k_stereo());
  mic.autoconvert = false;
  for (int i = 0; i < 20; ++i) {
    sim::SimPacket packet;
    packet.at = 10ms * i;
    packet.frames = 480;
    packet.data.assign(480 * 8, 0);
    mic.packets.push_back(std::move(packet));
  }
  const LoopRun run = this->run(mic, {.stop_after = 250ms});

  EXPECT_TRUE(is_ended(run.terminal));
  // 20 x 160 = 3200 samples at 16 kHz: three chunks and the flushed rest.
  EXPECT_EQ(kinds_of(run.events),
            (std::vector<std::string>{"Chunk@0", "Chunk@1024", "Chunk@2048", "Chunk@3072"}));
}

TEST_F(CaptureLoopTest, TheStopEventWinsOverAReadyStream) {
  // Stop and the first packet are signalled at the same instant.
  const LoopRun run =
      this->run(microphone(pcm16_packets(8, 160, 10ms, 50ms)), {.stop_after = 50ms});
  EXPECT_TRUE(is_ended(run.terminal));
  EXPECT_TRUE(run.events.empty());
}

TEST(CaptureWaitTimeout, PollIntervalThenIdleTimeoutThenInfinite) {
  sim::ScopedMachine machine(sim::Machine{});
  sim::ScopedAudio audio(sim::SimAudio{{microphone(), speakers()}});
  auto apartment = ComScope::enter();
  auto mic = open_endpoint_client(std::nullopt, platform::DataFlow::Capture, false);
  auto loopback = open_endpoint_client(std::nullopt, platform::DataFlow::Render, true);
  ASSERT_TRUE(mic && loopback);
  EXPECT_EQ(capture_wait_timeout_ms(*mic, {}), platform::kInfinite);
  EXPECT_EQ(capture_wait_timeout_ms(*mic, kMicOptions), 2000u);
  EXPECT_EQ(capture_wait_timeout_ms(*mic, {std::nullopt, 1999999999ns}), 1999u);  // truncated
  EXPECT_EQ(capture_wait_timeout_ms(*loopback, kMicOptions), 10u);
  EXPECT_EQ(capture_wait_timeout_ms(*mic, {std::nullopt, std::chrono::hours(24 * 365)}),
            platform::kInfinite - 1);

  // A degenerate layout is a programming error.
  mic->layout.rate = 0;
  auto capture = platform::require_interface(mic->client.get_capture_client(), "GetService");
  auto stop = platform::create_event(true, true);
  auto queue = make_audio_event_queue();
  Delivery delivery(std::move(queue.sender));
  ASSERT_TRUE(capture && stop);
  EXPECT_THROW(run_capture_loop(*mic, *capture, *stop, {}, delivery, platform::audio_clock()),
               std::logic_error);
}

TEST(PacketCaptureTime, IsNowMinusThePacketsAge) {
  const Instant now = Instant{} + 10s;
  // Counter at 5 s with a 10 MHz frequency: 5 s in 100-ns units.
  const std::int64_t counter = 50'000'000;
  EXPECT_EQ(packet_capture_time(now, counter, 10'000'000, 50'000'000 - 20'000), now - 2ms);
  // Another frequency: 3 MHz, counter at 5 s.
  EXPECT_EQ(packet_capture_time(now, 15'000'000, 3'000'000, 50'000'000 - 10'000), now - 1ms);
  EXPECT_EQ(packet_capture_time(now, counter, 10'000'000, 60'000'000), now);  // future
  EXPECT_EQ(packet_capture_time(now, std::nullopt, 10'000'000, 0), std::nullopt);
  EXPECT_EQ(packet_capture_time(now, counter, std::nullopt, 0), std::nullopt);
  EXPECT_EQ(packet_capture_time(now, counter, 0, 0), std::nullopt);
  EXPECT_EQ(packet_capture_time(now, counter, -1, 0), std::nullopt);
  // Older than the clock itself: not representable.
  EXPECT_EQ(packet_capture_time(now, std::numeric_limits<std::int64_t>::max(), 1, 0), std::nullopt);
  EXPECT_EQ(packet_capture_time(now, counter, 10'000'000, 0), now - 5s);
}

}  // namespace
}  // namespace zarn::audio
