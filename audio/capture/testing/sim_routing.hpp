#pragma once

// Test helpers for the routing monitor: a simulated machine with two render endpoints and
// their audio sessions, and bounded waits for what other threads do.

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture/routing_event.hpp"
#include "platform/sim/core_audio.hpp"
#include "runtime/bounded_queue.hpp"
#include "runtime/clock.hpp"

namespace zarn::audio::testing {

// Real threads are involved: waits for them are bounded.
inline constexpr std::chrono::seconds kRoutingBound{5};

inline platform::sim::SimEndpoint sim_endpoint(std::string id, platform::DataFlow flow) {
  platform::sim::SimEndpoint endpoint;
  endpoint.id = std::move(id);
  endpoint.name = "Endpoint " + endpoint.id;
  endpoint.flow = flow;
  return endpoint;
}

inline platform::sim::SimSession sim_session(std::optional<std::string> instance_id,
                                             std::uint32_t pid, std::string endpoint_id) {
  return platform::sim::SimSession{std::move(instance_id), pid, std::move(endpoint_id)};
}

// Render endpoints "ep1" (sessions "s1" of pid 11 and "s2" of pid 12) and "ep2" (session
// "s3" of pid 13), and the capture endpoint "mic".
inline platform::sim::SimAudio routing_world() {
  return platform::sim::SimAudio{
      {sim_endpoint("ep1", platform::DataFlow::Render),
       sim_endpoint("ep2", platform::DataFlow::Render),
       sim_endpoint("mic", platform::DataFlow::Capture)},
      {sim_session("s1", 11, "ep1"), sim_session("s2", 12, "ep1"), sim_session("s3", 13, "ep2")},
      {}};
}

// Polls `done` until it holds or kRoutingBound passes; returns its last answer.
inline bool eventually(const std::function<bool()>& done) {
  const auto deadline = runtime::SteadyClock::now() + kRoutingBound;
  while (!done()) {
    if (runtime::SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The debug forms of the events queued now, oldest first, taken out of the queue.
inline std::vector<std::string> take_routing_events(runtime::QueueReceiver<RoutingEvent>& events) {
  std::vector<std::string> texts;
  while (auto event = events.try_recv().item) texts.push_back(debug_text(*event));
  return texts;
}

// Whether `entry` has been recorded as a registration or unregistration.
inline bool registration_recorded(const std::string& entry) {
  const auto recorded = platform::sim::recorded_registrations();
  return std::find(recorded.begin(), recorded.end(), entry) != recorded.end();
}

}  // namespace zarn::audio::testing
