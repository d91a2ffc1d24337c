#pragma once

// The routing monitor's registrations and how it keeps them in step with the machine: the
// endpoint notification client on the device enumerator, a session notification object on
// every active render endpoint, and a session events object on every audio session of
// those endpoints. Everything here runs on the monitor thread (audio/capture/
// routing_monitor.hpp), which has joined the multithreaded apartment and is the only
// owner of its RoutingState; the callback objects touch only their own fields, the queues,
// the overflow flag and the wake event.

#include <map>
#include <string>

#include "audio/capture/routing_callbacks.hpp"
#include "core/error.hpp"
#include "platform/api/audio_sessions.hpp"
#include "platform/api/core_audio.hpp"

namespace zarn::audio {

// A render endpoint whose session creations are reported.
struct EndpointRegistration {
  platform::SessionManager manager;
  platform::SessionNotificationCallback notifications;
};

// An audio session whose state changes and disconnection are reported.
struct SessionRegistration {
  platform::SessionControl2 control;
  platform::SessionEventsCallback events;
};

struct RoutingState {
  RoutingEventQueue::Sender events;
  WakeEvent wake;
  NotificationQueue::Sender created_sender;  // copied into each session notification object
  NotificationQueue::Receiver created;
  OverflowFlag overflow;
  platform::DeviceEnumerator enumerator;
  platform::EndpointCallback endpoint_client;
  std::map<std::string, EndpointRegistration> endpoints;  // by render endpoint id
  std::map<std::string, SessionRegistration> sessions;    // by session instance identifier
};

// At most this many session creations are taken per reconcile, so that a burst cannot
// hold the monitor thread in one pass; the rest wait for the next one.
inline constexpr std::size_t kCreationsPerReconcile = 256;

// Creates the notification queue (with its overflow flag cleared) and the device
// enumerator, and registers the endpoint notification client, which sends to `events`
// and signals `wake`. Both maps start empty: the first reconcile fills them. Errors: the
// enumerator's, or one under "RegisterEndpointNotificationCallback".
[[nodiscard]] core::Result<RoutingState> register_routing_callbacks(
    RoutingEventQueue::Sender events, WakeEvent wake);

// One pass, in this order: list the active render endpoints (a failure is logged and ends
// the pass); forget the endpoints no longer listed; register the new ones with their
// sessions (a failing endpoint is logged, left unregistered and tried again next time);
// after an overflow, register every session that was missed and tell the host with
// `SessionStateChanged { pid: 0 }`; take the queued session creations, sending
// `SessionCreated` for each and registering it; drop sessions that expired or whose state
// cannot be read.
void reconcile_routing(RoutingState& state);

// Registers for the events of `session` unless it is registered already, its instance
// identifier cannot be read or is empty, or the registration fails (logged at DEBUG).
void register_session_notifications(RoutingState& state, const platform::SessionControl& session);

// Unregisters every session, then every endpoint's session notifications, then the
// endpoint notification client, ignoring failures, and releases the registrations.
void unregister_routing(RoutingState& state);

}  // namespace zarn::audio
