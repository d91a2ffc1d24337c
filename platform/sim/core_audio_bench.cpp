// What a simulated device costs a capture thread per packet, besides the sleep: the
// stream's wait (in virtual time, so it returns as soon as the packet is due), the packet
// calls and the performance-counter reads the capture loop makes. On one thread, and on
// two at once as the microphone and loopback threads run (each with its own stream).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/api/core_audio.hpp"
#include "platform/sim/core_audio.hpp"
#include "platform/sim/machine.hpp"

namespace zarn::platform::sim {
namespace {

using namespace std::chrono_literals;

constexpr int kThreads = 2;
constexpr std::int64_t kPackets = 200'000;  // per stream: every iteration reads one

std::atomic<bool> failed = false;  // the program's exit status

void fail(benchmark::State& state, const char* what) {
  failed = true;
  state.SkipWithError(what);
}

SimAudio packet_world() {
  SimAudio world;
  for (int i = 0; i < kThreads; ++i) {
    SimEndpoint endpoint;
    endpoint.id = "mic" + std::to_string(i);
    endpoint.flow = DataFlow::Capture;
    endpoint.mix_format = wave_format(kWaveFormatPcm, 1, 16000, 16);
    endpoint.packets.reserve(kPackets);
    for (std::int64_t k = 0; k < kPackets; ++k) {
      endpoint.packets.push_back(SimPacket{.at = 10ms * k, .frames = 160});
    }
    world.endpoints.push_back(std::move(endpoint));
  }
  return world;
}

void BM_PacketCycle(benchmark::State& state) {
  if (!co_initialize_multithreaded().succeeded()) return fail(state, "COM");
  {
    auto enumerator = create_device_enumerator();
    const auto digit = static_cast<char16_t>(u'0' + state.thread_index());
    auto device = (*enumerator)->get_device(u"mic" + std::u16string(1, digit));
    auto client = std::move(**(*device)->activate_audio_client());
    const auto format = client.get_mix_format();
    auto stream_event = create_event(false, false);
    auto stop_event = create_event(true, false);
    if (!format || !stream_event || !stop_event ||
        client.initialize_shared(kStreamFlagsEventCallback, 200'000, 0, *format).failed() ||
        client.set_event_handle(*stream_event).failed()) {
      co_uninitialize();
      return fail(state, "stream set-up");
    }
    auto capture = std::move(**client.get_capture_client());
    (void)client.start();
    const Event* handles[] = {&*stop_event, &*stream_event};
    for (auto _ : state) {
      const std::uint32_t woken = wait_for_multiple_objects(handles, 2000);
      const auto size = capture.get_next_packet_size();
      const auto packet = capture.get_buffer();
      if (woken != kWaitObject0 + 1 || !size || !packet || packet->frames == 0) {
        fail(state, "no packet");
        break;
      }
      benchmark::DoNotOptimize(query_performance_counter());
      benchmark::DoNotOptimize(query_performance_frequency());
      (void)capture.release_buffer(packet->frames);
      benchmark::DoNotOptimize(capture.get_next_packet_size());
    }
    (void)client.stop();
  }
  co_uninitialize();
}

BENCHMARK(BM_PacketCycle)->Iterations(kPackets / 2)->Threads(1)->Threads(kThreads);

}  // namespace
}  // namespace zarn::platform::sim

int main(int argc, char** argv) {
  using namespace zarn::platform::sim;
  const ScopedMachine machine{Machine{}};
  const ScopedAudio audio{packet_world()};
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return failed ? 1 : 0;
}
