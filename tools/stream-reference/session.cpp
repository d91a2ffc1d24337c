#include "tools/stream-reference/session.hpp"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/level.hpp"
#include "core/pcm.hpp"

namespace zarn::reference {
namespace {

using namespace std::chrono_literals;

constexpr runtime::Duration kTick = 64ms;
constexpr runtime::Duration kStatusTick = 1s;
// The ticks run on the session's own clock, out of step with the devices' packets: a tick
// that fell on a chunk's arrival would save the host a wake-up it cannot count on.
constexpr runtime::Duration kTickPhase = 2500us;
// The size of the host's status message while streaming.
constexpr std::size_t kStatusJsonBytes = 756;

static_assert(std::endian::native == std::endian::little, "frames carry little-endian samples");

struct ChannelState {
  core::LevelMeter level{16000, 250};  // the status level's window
  core::ChunkTimeline timeline;
  std::size_t arrived = 0;  // chunks taken in and not yet played
  bool heard_nonzero = false;
  runtime::Duration worst_lateness{};
  std::uint64_t frames = 0;
  std::array<std::uint8_t, core::kAudioFrameHeaderBytes> header{};
};

class Session {
 public:
  Session(SessionLinks& links, const std::array<std::uint8_t, 16>& capture_id)
      : links_(links), started_(runtime::SteadyClock::now()) {
    for (std::size_t c = 0; c < kChannels; ++c) {
      const auto header = core::build_audio_frame(capture_id, static_cast<std::uint8_t>(c), {});
      std::copy(header.begin(), header.end(), channels_[c].header.begin());
    }
  }

  void run(const std::atomic<bool>& stop) {
    runtime::Instant next_tick = started_ + kTickPhase + kTick;
    runtime::Instant next_status = started_ + kTickPhase + kStatusTick;
    pollfd arrivals{links_.chunk_arrived.fd(), POLLIN, 0};
    bool arrived = false;
    while (!stop.load(std::memory_order_relaxed)) {
      const runtime::Instant now = runtime::SteadyClock::now();
      if (arrived) {
        links_.chunk_arrived.clear();
        take_chunks(now);
      }
      if (now >= next_tick) {
        tick();
        next_tick += kTick;
      }
      if (now >= next_status) {
        status(now);
        next_status += kStatusTick;
      }
      const auto wait = std::max(std::min(next_tick, next_status) - now, runtime::Duration{});
      const timespec timeout{static_cast<time_t>(wait.count() / 1'000'000'000),
                             static_cast<long>(wait.count() % 1'000'000'000)};
      arrivals.revents = 0;
      arrived = ::ppoll(&arrivals, 1, &timeout, nullptr) > 0;
    }
  }

 private:
  // Each new chunk: its lateness, level and place on the channel's timeline. It stays in
  // the ring until a tick plays it.
  void take_chunks(runtime::Instant now) {
    for (std::size_t c = 0; c < kChannels; ++c) {
      ChannelState& channel = channels_[c];
      while (const Chunk* chunk = links_.chunks[c].read_slot(channel.arrived)) {
        ++channel.arrived;
        if (chunk->captured_at) {
          channel.worst_lateness = std::max(channel.worst_lateness, now - *chunk->captured_at);
        }
        const std::int64_t elapsed = (now - started_) / std::chrono::nanoseconds(62'500);
        (void)core::timeline_position(channel.timeline, chunk->device_position,
                                      chunk->captured_at.has_value(), chunk->stamp_100ns,
                                      core::Int128(elapsed));
        channel.level.push(chunk->samples);
        channel.heard_nonzero =
            channel.heard_nonzero || std::any_of(chunk->samples.begin(), chunk->samples.end(),
                                                 [](std::int16_t s) { return s != 0; });
      }
    }
  }

  // One frame per channel, the oldest chunk taken in or silence, handed over at once.
  void tick() {
    Batch* batch = links_.batches.write_slot();
    for (std::size_t c = 0; c < kChannels; ++c) {
      ChannelState& channel = channels_[c];
      Chunk* chunk = channel.arrived > 0 ? links_.chunks[c].read_slot() : nullptr;
      if (batch != nullptr) {
        std::uint8_t* frame = batch->frames[c].data();
        std::memcpy(frame, channel.header.data(), channel.header.size());
        std::uint8_t* samples = frame + core::kAudioFrameHeaderBytes;
        if (chunk != nullptr) {
          core::zero_if_muted(links_.paused.load(std::memory_order_acquire), chunk->samples);
          std::memcpy(samples, chunk->samples.data(), 2 * audio::kChunkSamples);
        } else {
          std::memset(samples, 0, 2 * audio::kChunkSamples);
        }
        ++channel.frames;
      }
      if (chunk != nullptr) {
        links_.chunks[c].release();
        --channel.arrived;
      }
    }
    if (batch == nullptr) return;  // a socket this far behind loses the tick (the ring counts it)
    batch->count = kChannels;
    links_.batches.publish();
    links_.batch_ready.notify();
  }

  void status(runtime::Instant now) {
    StatusLine* line = links_.statuses.write_slot();
    if (line == nullptr) return;
    const auto ms = [](runtime::Duration d) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    char* json = line->bytes.data() + 4;
    const std::size_t room = line->bytes.size() - 4;
    int length = std::snprintf(
        json, room,
        R"({"type":"tavrel.status","state":"streaming","uptime_ms":%lld,)"
        R"("mic":{"level":%.4f,"heard":%s,"frames":%llu,"late_ms":%lld},)"
        R"("call":{"level":%.4f,"heard":%s,"frames":%llu,"late_ms":%lld},"pad":")",
        static_cast<long long>(ms(now - started_)), static_cast<double>(channels_[0].level.rms()),
        channels_[0].heard_nonzero ? "true" : "false",
        static_cast<unsigned long long>(channels_[0].frames),
        static_cast<long long>(ms(channels_[0].worst_lateness)),
        static_cast<double>(channels_[1].level.rms()),
        channels_[1].heard_nonzero ? "true" : "false",
        static_cast<unsigned long long>(channels_[1].frames),
        static_cast<long long>(ms(channels_[1].worst_lateness)));
    auto size = static_cast<std::size_t>(std::max(length, 0));
    // Filled out to the host's size: the writer's work grows with the bytes.
    while (size + 2 < kStatusJsonBytes && size + 2 < room) json[size++] = 'x';
    json[size++] = '"';
    json[size++] = '}';
    const auto prefix = static_cast<std::uint32_t>(size);
    std::memcpy(line->bytes.data(), &prefix, 4);
    line->size = size + 4;
    links_.statuses.publish();
    links_.status_ready.notify();
  }

  SessionLinks& links_;
  runtime::Instant started_;
  std::array<ChannelState, kChannels> channels_;
};

}  // namespace

void start_session(SessionLinks& links, const std::array<std::uint8_t, 16>& capture_id,
                   const std::atomic<bool>& stop) {
  std::thread([&links, capture_id, &stop] {
    pthread_setname_np(pthread_self(), "ref-session");
    // For tests of the benchmark: a session that starts this late finds its chunk rings
    // full and drops chunks. Read once, before the session's clock starts.
    if (const char* stall = std::getenv("ZARN_STREAM_REFERENCE_STALL_MS")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(stall)));
    }
    Session session(links, capture_id);
    session.run(stop);
  }).detach();
}

void start_writer(SessionLinks& links) {
  std::thread([&links] {
    pthread_setname_np(pthread_self(), "ref-writer");
    pollfd ready{links.status_ready.fd(), POLLIN, 0};
    for (;;) {
      if (::poll(&ready, 1, -1) <= 0) continue;
      links.status_ready.clear();
      while (const StatusLine* line = links.statuses.read_slot()) {
        std::size_t written = 0;
        while (written < line->size) {
          const ssize_t n =
              ::write(STDOUT_FILENO, line->bytes.data() + written, line->size - written);
          if (n <= 0) break;  // standard output gone: the line is dropped
          written += static_cast<std::size_t>(n);
        }
        links.statuses.release();
      }
    }
  }).detach();
}

}  // namespace zarn::reference
