#include "tools/stream-reference/capture.hpp"

#include <pthread.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <numeric>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "audio/capture/capture_loop.hpp"
#include "audio/convert.hpp"
#include "audio/packet_clock.hpp"

namespace zarn::reference {
namespace {

using namespace std::chrono_literals;

constexpr runtime::Duration kPeriod = 10ms;
constexpr std::int64_t kCounterFrequency = 10'000'000;  // 100 ns units, as packets stamp

std::int64_t counter_of(runtime::Instant at) {
  return at.time_since_epoch().count() / 100;
}

timespec timespec_of(runtime::Instant at) {
  const auto ns = at.time_since_epoch().count();
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// One period of the tone, rendered once as the device's engine would; packets copy from it.
std::vector<float> tone_period(const DeviceSpec& spec) {
  const std::uint64_t hertz = spec.frequency;
  const std::uint64_t frames = spec.rate / std::gcd(hertz % spec.rate, std::uint64_t{spec.rate});
  std::vector<float> table(frames);
  for (std::uint64_t i = 0; i < frames; ++i) {
    const double phase = static_cast<double>((hertz * i) % spec.rate) / spec.rate;
    table[i] = static_cast<float>(spec.level * std::sin(2 * std::numbers::pi * phase));
  }
  return table;
}

class Device {
 public:
  Device(const DeviceSpec& spec, ChunkRing& chunks, const Wake& session)
      : layout_{spec.rate, 1, audio::SampleFormat::F32},
        frames_(static_cast<std::uint32_t>(spec.rate / 100)),
        tone_(tone_period(spec)),
        packet_(frames_),
        converter_(layout_),
        packet_clock_(layout_, spec.rate, std::nullopt),
        chunks_(chunks),
        session_(session) {
    converted_.reserve(audio::kChunkSamples);
  }

  void run(runtime::Instant start, const std::atomic<bool>& stop) {
    const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    runtime::Instant due = start + kPeriod;
    const itimerspec schedule{timespec{0, std::chrono::nanoseconds(kPeriod).count()},
                              timespec_of(due)};
    if (timer < 0 || ::timerfd_settime(timer, TFD_TIMER_ABSTIME, &schedule, nullptr) != 0) {
      std::perror("stream-reference: timerfd");
      std::_Exit(1);
    }
    while (!stop.load(std::memory_order_relaxed)) {
      std::uint64_t expirations = 0;
      if (::read(timer, &expirations, sizeof expirations) != sizeof expirations) continue;
      for (; expirations > 0; --expirations, due += kPeriod) on_packet(due);
    }
  }

 private:
  // The packet that was complete at `due`: its first frame was captured a period before.
  void on_packet(runtime::Instant due) {
    std::size_t at = device_position_ % tone_.size();
    for (std::size_t filled = 0; filled < frames_;) {
      const std::size_t run = std::min(frames_ - filled, tone_.size() - at);
      std::copy_n(tone_.begin() + static_cast<std::ptrdiff_t>(at), run,
                  packet_.begin() + static_cast<std::ptrdiff_t>(filled));
      filled += run;
      at = 0;
    }
    (void)packet_clock_.on_packet(device_position_, frames_, false);
    converted_.clear();
    audio::convert_packet(converter_,
                          std::span(reinterpret_cast<const std::uint8_t*>(packet_.data()),
                                    packet_.size() * sizeof(float)),
                          converted_);
    const runtime::Instant first_frame = due - kPeriod;
    const runtime::Instant now = runtime::SteadyClock::now();
    const auto captured_at =
        audio::packet_capture_time(now, counter_of(now), kCounterFrequency,
                                   static_cast<std::uint64_t>(counter_of(first_frame)));
    take(converted_, counter_of(first_frame), captured_at);
    device_position_ += frames_;
  }

  // Fills chunks in place, stamped as the capture loop's reblocker stamps them.
  void take(std::span<const std::int16_t> samples, std::int64_t stamp_100ns,
            std::optional<runtime::Instant> captured_at) {
    std::size_t taken = 0;
    while (taken < samples.size()) {
      if (fill_ == 0) open_chunk(stamp_100ns, captured_at, taken);
      const std::size_t count = std::min(audio::kChunkSamples - fill_, samples.size() - taken);
      std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(taken), count,
                  open_->samples.begin() + static_cast<std::ptrdiff_t>(fill_));
      fill_ += count;
      taken += count;
      if (fill_ == audio::kChunkSamples) close_chunk();
    }
  }

  void open_chunk(std::int64_t stamp_100ns, std::optional<runtime::Instant> captured_at,
                  std::size_t offset) {
    // A session that has not taken the ring's chunks loses this one.
    open_ = chunks_.write_slot();
    if (open_ == nullptr) open_ = &dropped_;
    open_->device_position = chunk_position_;
    open_->stamp_100ns =
        stamp_100ns + static_cast<std::int64_t>(offset) * audio::kStampUnitsPerSample;
    open_->captured_at.reset();
    if (captured_at) {
      open_->captured_at = *captured_at + std::chrono::nanoseconds(62'500) * offset;
    }
  }

  void close_chunk() {
    fill_ = 0;
    chunk_position_ += audio::kChunkSamples;
    if (open_ == &dropped_) return;
    chunks_.publish();
    session_.notify();
  }

  audio::SampleLayout layout_;
  std::uint32_t frames_;  // per 10 ms packet
  std::vector<float> tone_;
  std::vector<float> packet_;
  audio::Converter converter_;
  audio::PacketClock packet_clock_;
  std::vector<std::int16_t> converted_;  // one packet at 16 kHz, reused
  ChunkRing& chunks_;
  const Wake& session_;
  std::uint64_t device_position_ = 0;  // frames at the device's rate
  std::uint64_t chunk_position_ = 0;   // 16 kHz samples
  Chunk* open_ = nullptr;
  std::size_t fill_ = 0;
  Chunk dropped_{};
};

}  // namespace

void start_device(DeviceSpec spec, ChunkRing& chunks, const Wake& session,
                  const std::atomic<bool>& stop) {
  const runtime::Instant start = runtime::SteadyClock::now() + spec.phase;
  std::thread([spec = std::move(spec), start, &chunks, &session, &stop] {
    pthread_setname_np(pthread_self(), spec.thread_name.substr(0, 15).c_str());
    Device device(spec, chunks, session);
    device.run(start, stop);
  }).detach();
}

}  // namespace zarn::reference
