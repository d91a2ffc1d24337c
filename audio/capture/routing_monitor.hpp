#pragma once

// The routing monitor: one thread, "zarn-audio-routing", that keeps Core Audio
// notification callbacks registered on the device enumerator, on every active render
// endpoint and on every audio session of those endpoints, and hands what they report to
// the session as RoutingEvents (audio/capture/routing_state.hpp has the registrations).
// The thread reconciles its registrations when a callback wakes it and at least every
// 5 s; an idle monitor wakes four times a second to see whether it is still wanted.
//
// Stopping: release the receiver. After its next wait (at most 250 ms, plus a reconcile
// under way) the thread unregisters everything, leaves COM and ends. It is never joined.

#include <chrono>
#include <functional>

#include "audio/capture/routing_event.hpp"
#include "core/error.hpp"
#include "runtime/bounded_queue.hpp"

namespace zarn::audio {

// How long start_routing_monitor waits for the thread's report.
inline constexpr std::chrono::seconds kRoutingStartTimeout{10};

// Starts the monitor and returns the receiving end of its event queue
// (kRoutingQueueCapacity), once the thread has registered its callbacks and run its first
// reconcile. Errors: creating the wake event; "spawn routing monitor thread"; "routing
// monitor did not start within 10s"; or the thread's own: "CoInitializeEx failed: 0x...",
// the device enumerator's, or one under "RegisterEndpointNotificationCallback". Blocks for
// up to 10 s: call it from a blocking job, never from the session loop.
[[nodiscard]] core::Result<runtime::QueueReceiver<RoutingEvent>> start_routing_monitor();

namespace detail {

// start_routing_monitor with another report deadline. `before_report` (if any) runs on the
// monitor thread just before it reports a successful start; the thread releases it when
// it ends, after leaving COM. For tests.
[[nodiscard]] core::Result<runtime::QueueReceiver<RoutingEvent>> start_routing_monitor(
    std::chrono::nanoseconds report_timeout, std::function<void()> before_report);

}  // namespace detail

}  // namespace zarn::audio
