#pragma once

// What the routing monitor tells the session: a device came or went, a default changed,
// or an audio session was created, changed state or disconnected.

#include <cstddef>
#include <cstdint>
#include <string>

namespace zarn::audio {

// Capacity of the queue that carries routing events to the session: far more than a
// burst of device changes brings, and an overflow is not lost: the next reconcile
// reports it.
inline constexpr std::size_t kRoutingQueueCapacity = 256;

// A change of devices or audio sessions. The session treats every kind alike.
struct RoutingEvent {
  enum class Kind : std::uint8_t {
    DeviceAdded,
    DeviceRemoved,
    DefaultChanged,
    SessionDisconnected,
    SessionStateChanged,
    SessionCreated,
  };
  Kind kind = Kind::DeviceAdded;
  std::string endpoint_id;  // DeviceAdded, DeviceRemoved, DefaultChanged, SessionCreated
  bool role_comms = false;  // DefaultChanged
  std::uint32_t pid = 0;    // the Session* kinds
};

// The form the session logs: `DeviceAdded("..")`, `DeviceRemoved("..")`,
// `DefaultChanged { role_comms: true, endpoint_id: ".." }`, `SessionDisconnected { pid: 7 }`,
// `SessionStateChanged { pid: 7 }`, `SessionCreated { pid: 7, endpoint_id: ".." }`.
std::string debug_text(const RoutingEvent& event);

}  // namespace zarn::audio
