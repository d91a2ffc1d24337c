#include "audio/capture/routing_monitor.hpp"

#include <cstdio>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "audio/capture/com_scope.hpp"
#include "audio/capture/routing_callbacks.hpp"
#include "audio/capture/routing_state.hpp"
#include "audio/duration_text.hpp"
#include "platform/api/core_audio.hpp"
#include "platform/api/thread.hpp"
#include "runtime/clock.hpp"
#include "runtime/one_shot.hpp"

namespace zarn::audio {
namespace {

using namespace std::chrono_literals;

constexpr auto kThreadName = "zarn-audio-routing";
// The longest wait on the wake event: how soon the thread notices that it is unwanted.
constexpr auto kWakeWait = 250ms;
constexpr auto kWakeWaitMs = static_cast<std::uint32_t>(kWakeWait.count());
// The longest time between two reconciles.
constexpr auto kReconcileInterval = 5s;

using StartReport = runtime::OneShot<core::Result<void>>;

// What the monitor thread owns besides its RoutingState. Released when the thread ends,
// after COM has been left.
struct ThreadInputs {
  RoutingEventQueue::Sender events;
  WakeEvent wake;
  StartReport::Sender report;
  std::function<void()> before_report;
};

// Waits and reconciles until the session has released its receiver. Time between
// reconciles is measured on the clock the waits run on.
void run_routing_loop(RoutingState& state) {
  const runtime::Clock& clock = platform::audio_clock();
  const platform::Event* const wake[] = {state.wake.get()};
  runtime::Instant last_reconcile = clock.now();
  for (;;) {
    const std::uint32_t woken = platform::wait_for_multiple_objects(wake, kWakeWaitMs);
    // A wait that keeps failing must not turn the loop into a spin.
    if (woken == platform::kWaitFailed) std::this_thread::sleep_for(kWakeWait);
    if (state.events.is_closed()) return;
    if (woken != platform::kWaitObject0 && clock.now() - last_reconcile < kReconcileInterval) {
      continue;
    }
    reconcile_routing(state);
    last_reconcile = clock.now();
  }
}

// Unregisters every callback of the state when it goes out of scope.
class UnregisterOnExit {
 public:
  explicit UnregisterOnExit(RoutingState& state) : state_(state) {}
  UnregisterOnExit(const UnregisterOnExit&) = delete;
  UnregisterOnExit& operator=(const UnregisterOnExit&) = delete;
  ~UnregisterOnExit() {
    // A fault while unregistering leaves what it could not undo; it must not end the
    // process (the thread itself reports faults on standard error).
    try {
      unregister_routing(state_);
    } catch (...) {
    }
  }

 private:
  RoutingState& state_;
};

void routing_thread_main(ThreadInputs& in) {
  auto apartment = ComScope::enter();
  if (!apartment) {
    (void)in.report.complete(std::unexpected(std::move(apartment.error())));
    return;
  }
  // Declared after the apartment: every registration is released before COM is left.
  auto state = register_routing_callbacks(std::move(in.events), in.wake);
  if (!state) {
    (void)in.report.complete(std::unexpected(std::move(state.error())));
    return;
  }
  // However the thread ends, by its loop's end or by an exception, the platform must not
  // keep calling callbacks that nobody reads until the process ends.
  const UnregisterOnExit unregister{*state};
  reconcile_routing(*state);
  if (in.before_report) in.before_report();
  // A starter that gave up has released its receiver: the loop ends after its first wait.
  (void)in.report.complete({});
  run_routing_loop(*state);
}

}  // namespace

core::Result<runtime::QueueReceiver<RoutingEvent>> start_routing_monitor() {
  return detail::start_routing_monitor(kRoutingStartTimeout, nullptr);
}

namespace detail {

core::Result<runtime::QueueReceiver<RoutingEvent>> start_routing_monitor(
    std::chrono::nanoseconds report_timeout, std::function<void()> before_report) {
  auto queue = RoutingEventQueue::make(kRoutingQueueCapacity);
  auto report = StartReport::make();
  auto wake = platform::create_event(false, false);
  if (!wake) return std::unexpected(platform::to_error(wake.error()));

  try {
    std::thread([in = ThreadInputs{std::move(queue.sender),
                                   std::make_shared<const platform::Event>(std::move(*wake)),
                                   std::move(report.sender), std::move(before_report)}]() mutable {
      platform::set_current_thread_name(kThreadName);
      try {
        routing_thread_main(in);
      } catch (const std::exception& e) {
        // Like any thread that dies of a fault: a starter still waiting sees no report;
        // the reason goes to standard error.
        std::fprintf(stderr, "routing monitor thread failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "routing monitor thread failed\n");
      }
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(core::Error(e.what()).context("spawn routing monitor thread"));
  }

  auto outcome = report.receiver.wait_until(
      runtime::saturating_add(runtime::SteadyClock::now(), report_timeout));
  if (outcome.status == runtime::OneShotStatus::Completed && outcome.value) {
    if (!*outcome.value) return std::unexpected(std::move(outcome.value->error()));
    return std::move(queue.receiver);
  }
  // On every error the receiver is released here, so a thread still starting ends by itself.
  return core::fail("routing monitor did not start within " + duration_debug_text(report_timeout));
}

}  // namespace detail

}  // namespace zarn::audio
