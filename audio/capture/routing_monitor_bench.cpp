// What an idle routing monitor costs. On a real-time simulated machine the monitor wakes
// four times a second and reconciles every five seconds; its thread's CPU time over a
// window of idle wall time must stay well inside the idle host's budget of 50 ms of CPU
// per 10 s. Its own bound is 5 ms per second (it measures under 0.5 ms per second on a
// quiet machine; the bound leaves room for a loaded one).
//
//   zarn_routing_monitor_bench [benchmark flags] [--seconds S] [--check]
//
// --seconds is the measured window (10 by default, two reconciliations); --check makes
// the program exit 1 when the monitor is over its budget.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "audio/capture/routing_monitor.hpp"
#include "audio/capture/testing/sim_routing.hpp"
#include "platform/sim/core_audio.hpp"
#include "platform/sim/machine.hpp"

namespace zarn::audio {
namespace {

namespace sim = platform::sim;

constexpr double kBudgetMsPerSecond = 5.0;
// The monitor thread's name as /proc shows it (15 characters).
constexpr std::string_view kThreadName = "zarn-audio-rout";

struct Options {
  double seconds = 10.0;
  bool check = false;
};
Options options;
bool over_budget = false;
bool failed = false;

// CPU time of this process's threads named `name`, from /proc.
std::chrono::nanoseconds thread_cpu_time(std::string_view name) {
  std::chrono::nanoseconds total{0};
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string thread_name;
    std::getline(comm, thread_name);
    if (thread_name != name) continue;
    std::ifstream schedstat(task.path() / "schedstat");
    std::int64_t run_ns = 0;
    schedstat >> run_ns;
    total += std::chrono::nanoseconds(run_ns);
  }
  return total;
}

void BM_IdleRoutingMonitor(benchmark::State& state) {
  sim::ScopedMachine machine{sim::Machine{}};
  sim::SimAudio world = testing::routing_world();
  world.real_time = true;
  sim::ScopedAudio audio(std::move(world));
  const auto window = std::chrono::duration<double>(options.seconds);
  for (auto _ : state) {
    // The monitor thread holds `alive` until it ends.
    auto alive = std::make_shared<int>(0);
    const std::weak_ptr<int> thread_alive = alive;
    auto started =
        detail::start_routing_monitor(kRoutingStartTimeout, [alive = std::move(alive)] {});
    if (!started) {
      failed = true;
      state.SkipWithError(started.error().full().c_str());
      return;
    }
    const auto before = thread_cpu_time(kThreadName);
    // The measurement is the monitor's cost over this much idle wall time.
    std::this_thread::sleep_for(window);
    const std::chrono::duration<double, std::milli> spent = thread_cpu_time(kThreadName) - before;
    started->release();
    if (!testing::eventually([&] { return thread_alive.expired(); })) {
      failed = true;
      state.SkipWithError("the routing monitor did not end");
      return;
    }
    const double per_second = spent.count() / options.seconds;
    state.counters["cpu_ms_per_s"] = per_second;
    state.counters["budget_ms_per_s"] = kBudgetMsPerSecond;
    over_budget = over_budget || per_second > kBudgetMsPerSecond;
    state.SetLabel(per_second > kBudgetMsPerSecond ? "OVER BUDGET" : "within budget");
  }
}

int run(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--check") {
      options.check = true;
    } else if (flag == "--seconds" && i + 1 < argc && std::atof(argv[i + 1]) > 0) {
      options.seconds = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [benchmark flags] [--seconds S] [--check]\n", argv[0]);
      return 2;
    }
  }
  benchmark::RegisterBenchmark("BM_IdleRoutingMonitor", BM_IdleRoutingMonitor)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (failed) return 1;
  if (options.check && over_budget) {
    std::fprintf(stderr, "zarn_routing_monitor_bench: over the budget of %.0f ms of CPU per s\n",
                 kBudgetMsPerSecond);
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace zarn::audio

int main(int argc, char** argv) {
  return zarn::audio::run(argc, argv);
}
