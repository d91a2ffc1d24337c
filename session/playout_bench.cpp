// Cost of a released capture's audio path on the session loop: per 64 ms tick, one
// 1024-sample chunk per channel placed on its timeline, both blocks pulled, sealed,
// built into frames and queued to the socket (whose queue is emptied as the socket
// task would), and once a second a status for the page.
//
// Each iteration runs a fresh capture over `seconds` of audio. The counter
// `cpu_per_audio_s` is the CPU time spent per second of audio (two channels).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include "session/playout.hpp"
#include "session/status.hpp"
#include "session/testing/session_fixture.hpp"

namespace zarn::host {
namespace {

constexpr std::int64_t kTicksPerSecond = 1000 / 64;

audio::PcmChunk chunk_of(std::int64_t tick, runtime::Instant start) {
  audio::PcmChunk chunk;
  chunk.samples.resize(1024);
  for (std::size_t k = 0; k < chunk.samples.size(); ++k) {
    chunk.samples[k] = static_cast<std::int16_t>((k * 37 + static_cast<std::size_t>(tick)) % 2000);
  }
  chunk.captured_at = start + std::chrono::milliseconds(64 * tick);
  chunk.device_position = static_cast<std::uint64_t>(tick) * 1024;
  chunk.qpc_100ns = tick * 640000;
  return chunk;
}

// Empties the socket's queue as its task would; how many frames it held.
std::size_t take_frames(testing::FakeSocket& socket) {
  std::size_t taken = 0;
  for (;;) {
    runtime::RecvResult<OutboundItem> next = socket.ends.outbound.try_recv();
    if (!next.item) return taken;
    if (const auto* audio = std::get_if<OutboundAudio>(&*next.item)) taken += !audio->frame.empty();
  }
}

void run_capture(std::int64_t seconds) {
  testing::SessionHarness h;
  Capture& capture = h.begin_fake_capture();
  testing::FakeSocket& socket = h.open_fake_socket(true);
  testing::release(capture);
  const runtime::Instant start = h.clock.now();
  std::size_t frames = 0;
  for (std::int64_t tick = 0; tick < seconds * kTicksPerSecond; ++tick) {
    h.clock.advance_to(start + std::chrono::milliseconds(64 * tick + 30));
    for (SourceChannel channel : kSourceChannels) {
      on_source_event(*h.session, channel, audio::AudioEvent::chunk(chunk_of(tick, start)));
    }
    for (SourceChannel channel : kSourceChannels) {
      pump_frames_to_socket(*h.session, channel, pull_playout_frames(*h.session, channel));
    }
    send_held_audio(*h.session, kHeldAudioPerTick);
    frames += take_frames(socket);
    if (tick % kTicksPerSecond == 0) {
      publish_status(*h.session, kStateFromPhase);
      h.sent();
    }
  }
  benchmark::DoNotOptimize(frames);
}

void BM_CaptureAudioPath(benchmark::State& state) {
  const std::int64_t seconds = state.range(0);
  for (auto _ : state) run_capture(seconds);
  state.counters["audio_s"] = static_cast<double>(seconds);
  // CPU seconds per second of audio.
  state.counters["cpu_per_audio_s"] = benchmark::Counter(
      static_cast<double>(seconds),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_CaptureAudioPath)->Arg(60)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zarn::host
