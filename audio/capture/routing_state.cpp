/*
 * Keeps one thread's audio notification registrations in step with the machine's active render
 * endpoints and their sessions. `register_routing_callbacks` builds a `RoutingState` that holds
 * the endpoint callback, the session-creation queue and an overflow flag shared with every
 * callback object. `reconcile_routing` is then called repeatedly. In a fixed order, it forgets
 * endpoints that are no longer listed, registers new ones with their existing sessions,
 * resynchronises after an overflow, drains queued creations and prunes ended sessions.
 * Registrations live in two maps, keyed by endpoint id and by session instance identifier, until
 * `unregister_routing` releases them.
 */
#include "audio/capture/routing_state.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "audio/capture/device.hpp"
#include "audio/capture/inventory.hpp"
#include "core/log.hpp"

namespace zarn::audio {
namespace {

constexpr auto kTarget = "tavrel_audio::windows::notify";

using Kind = RoutingEvent::Kind;

// Calls `visit` with every session that `sessions` hands out. False when the count or a
// session could not be read (those are skipped).
template <class Visit>
bool visit_sessions(const platform::SessionEnumerator& sessions, Visit visit) {
  // A count that cannot be read means no session is visited at all, and the result is false.
  const auto count = sessions.get_count();
  if (!count) return false;
  bool complete = true;
  for (std::int32_t i = 0; i < *count; ++i) {
    auto session = sessions.get_session(i);
    // Both the outer result and the inner optional must hold a session. A gap only marks the pass
    // incomplete, and the loop still visits the remaining indices.
    if (!session || !session->has_value()) {
      complete = false;
      continue;
    }
    visit(**session);
  }
  return complete;
}

// The session's process id; 0 when it cannot be read.
std::uint32_t session_pid(const platform::SessionControl& session) {
  auto control = session.query_control2();
  if (!control || !control->has_value()) return 0;
  return (*control)->get_process_id().value_or(0);
}

// Each registered endpoint is looked up linearly in `listed`. Sessions that were registered under
// a forgotten endpoint stay in `state.sessions` until `prune_ended_sessions` drops them later in
// the same pass.
void forget_vanished_endpoints(RoutingState& state, const std::vector<ActiveEndpoint>& listed) {
  for (auto it = state.endpoints.begin(); it != state.endpoints.end();) {
    const bool still_listed = std::ranges::any_of(
        listed, [&](const ActiveEndpoint& endpoint) { return endpoint.id == it->first; });
    if (still_listed) {
      ++it;
      continue;
    }
    (void)it->second.manager.unregister_session_notification(it->second.notifications);
    // `erase` returns the next iterator, so the loop neither skips an entry nor touches a removed
    // one. The unregister result is ignored because the entry goes either way.
    it = state.endpoints.erase(it);
  }
}

// Session notifications on one endpoint, then its existing sessions. On an error nothing
// stays registered for the endpoint.
[[nodiscard]] core::Result<EndpointRegistration> register_endpoint(RoutingState& state,
                                                                   const ActiveEndpoint& endpoint) {
  // `require_interface` also turns a success that yields no interface into an error under the
  // given step name.
  auto manager = platform::require_interface(platform::activate_session_manager(endpoint.device),
                                             "activate IAudioSessionManager2");
  if (!manager) return std::unexpected(std::move(manager.error()));
  // The notification object sends creations into the queue behind `created_sender`, and it raises
  // the shared overflow flag and signals `wake`. `drain_created_sessions` reads that queue later.
  auto notifications =
      platform::make_session_notification_callback(std::make_shared<SessionNotificationClient>(
          endpoint.id, state.created_sender, state.overflow, state.wake));
  // Notifications are registered before the existing sessions are enumerated. A session created in
  // between can then arrive both ways, and the identifier check in
  // `register_session_notifications` ignores the second arrival.
  const platform::HResult registered = manager->register_session_notification(notifications);
  if (registered.failed()) {
    return std::unexpected(platform::hresult_error(registered, "RegisterSessionNotification"));
  }
  auto sessions =
      platform::require_interface(manager->get_session_enumerator(), "GetSessionEnumerator");
  if (!sessions) {
    (void)manager->unregister_session_notification(notifications);
    return std::unexpected(std::move(sessions.error()));
  }
  (void)visit_sessions(*sessions, [&](const platform::SessionControl& session) {
    register_session_notifications(state, session);
  });
  // Moving the manager and the callback into the registration keeps both alive until they are
  // unregistered.
  return EndpointRegistration{std::move(*manager), std::move(notifications)};
}

void register_new_endpoints(RoutingState& state, const std::vector<ActiveEndpoint>& listed) {
  for (const ActiveEndpoint& endpoint : listed) {
    // Endpoints that failed earlier are absent from the map, so this check lets them be retried on
    // each pass.
    if (state.endpoints.contains(endpoint.id)) continue;
    auto registration = register_endpoint(state, endpoint);
    if (!registration) {
      ZARN_WARN(kTarget, "session notification registration failed",
                display("endpoint", endpoint.id), display("error", registration.error().message()));
      continue;
    }
    state.endpoints.emplace(endpoint.id, std::move(*registration));
  }
}

// After something was dropped, registers every session of the registered endpoints that
// may have been missed and tells the host that events may have been lost. A session list
// that cannot be read raises the flag again, so that the next reconcile repeats this.
void resync_after_overflow(RoutingState& state) {
  // `exchange` clears the flag before the resync starts. An overflow that a callback raises while
  // the resync runs therefore survives for the next pass.
  if (!state.overflow->exchange(false)) return;
  for (auto& [id, endpoint] : state.endpoints) {
    auto sessions = endpoint.manager.get_session_enumerator();
    const bool complete = sessions && sessions->has_value() &&
                          visit_sessions(**sessions, [&](const platform::SessionControl& session) {
                            register_session_notifications(state, session);
                          });
    // One unreadable endpoint re-raises the flag, but the loop still resyncs the others.
    if (!complete) state.overflow->store(true);
  }
  // The notice is offered under the same overflow flag. If the host queue has no room for it, the
  // flag stays set and the notice is offered again on the next pass.
  offer_routing_event(state.events, *state.overflow, session_event(Kind::SessionStateChanged, 0));
}

void drain_created_sessions(RoutingState& state) {
  // The loop takes at most `kCreationsPerReconcile` items, and whatever is left stays queued for
  // the next pass.
  for (std::size_t taken = 0; taken < kCreationsPerReconcile; ++taken) {
    auto received = state.created.try_recv();
    if (!received.item) return;
    const CreatedSession& created = *received.item;
    // The creation is reported even when its session is later not registered (for example, when it
    // has no identifier). An unreadable pid is sent as 0.
    offer_routing_event(state.events, *state.overflow,
                        {.kind = Kind::SessionCreated,
                         .endpoint_id = created.endpoint_id,
                         .pid = session_pid(created.control)});
    register_session_notifications(state, created.control);
  }
}

void prune_ended_sessions(RoutingState& state) {
  for (auto it = state.sessions.begin(); it != state.sessions.end();) {
    const auto session_state = it->second.control.get_state();
    // A state that cannot be read is treated like an expired one, so such a session is dropped.
    if (session_state && *session_state != platform::kAudioSessionStateExpired) {
      ++it;
      continue;
    }
    (void)it->second.control.unregister_audio_session_notification(it->second.events);
    it = state.sessions.erase(it);
  }
}

}  // namespace

core::Result<RoutingState> register_routing_callbacks(RoutingEventQueue::Sender events,
                                                      WakeEvent wake) {
  // The queue is sized by `kNotificationQueueCapacity`.
  auto created = NotificationQueue::make(kNotificationQueueCapacity);
  // This flag starts cleared and is shared by the endpoint client, every session notification
  // object and every session events object.
  auto overflow = std::make_shared<std::atomic<bool>>(false);
  auto enumerator = create_device_enumerator();
  if (!enumerator) return std::unexpected(std::move(enumerator.error()));
  // The endpoint client sends to the host's `events` directly, not through the creation queue.
  auto client = platform::make_endpoint_callback(
      std::make_shared<EndpointNotificationClient>(events, overflow, wake));
  const platform::HResult registered =
      platform::register_endpoint_notification_callback(*enumerator, client);
  // On failure, the enumerator and client that were just created are released with this frame.
  if (registered.failed()) {
    return std::unexpected(
        platform::hresult_error(registered, "RegisterEndpointNotificationCallback"));
  }
  // The two trailing empty maps are filled by the first reconcile.
  return RoutingState{std::move(events),
                      std::move(wake),
                      std::move(created.sender),
                      std::move(created.receiver),
                      std::move(overflow),
                      std::move(*enumerator),
                      std::move(client),
                      {},
                      {}};
}

void reconcile_routing(RoutingState& state) {
  // Only render endpoints are tracked.
  auto listed = list_active_endpoints(state.enumerator, platform::DataFlow::Render);
  if (!listed) {
    ZARN_WARN(kTarget, "render endpoint enumeration failed",
              display("error", listed.error().message()));
    // An early return leaves both the overflow flag and the queued creations untouched, so the
    // next successful pass handles them.
    return;
  }
  forget_vanished_endpoints(state, *listed);
  register_new_endpoints(state, *listed);
  // The resync runs before the drain, so the host sees the overflow notice before any
  // `SessionCreated` from the same pass. Pruning runs last, so it also covers sessions that were
  // registered or orphaned in this pass.
  resync_after_overflow(state);
  drain_created_sessions(state);
  prune_ended_sessions(state);
}

void register_session_notifications(RoutingState& state, const platform::SessionControl& session) {
  auto control = session.query_control2();
  if (!control || !control->has_value()) return;
  const platform::SessionControl2& control2 = **control;
  const auto identifier = control2.get_session_instance_identifier();
  if (!identifier) return;
  // Sessions without a usable identifier would all share the empty key.
  std::string key = platform_text(*identifier);
  // A duplicate key means the session is already registered, so no second events object is
  // created.
  if (key.empty() || state.sessions.contains(key)) return;
  // The pid is fixed into the events client at registration, and 0 is used when it cannot be read.
  const std::uint32_t pid = control2.get_process_id().value_or(0);
  auto events = platform::make_session_events_callback(
      std::make_shared<SessionEventsClient>(state.events, state.overflow, pid));
  const platform::HResult registered = control2.register_audio_session_notification(events);
  if (registered.failed()) {
    ZARN_DEBUG(kTarget, "RegisterAudioSessionNotification failed", display("pid", pid),
               display("error", platform::hresult_error(registered).message()));
    return;
  }
  // The queried `SessionControl2` is moved into the map. It is kept alive with the callback so
  // that pruning and unregistering can use it.
  state.sessions.emplace(std::move(key),
                         SessionRegistration{std::move(**control), std::move(events)});
}

// Sessions are released first, then the endpoints' session notifications, then the endpoint
// client. Both maps are cleared, so their callback objects are released here.
void unregister_routing(RoutingState& state) {
  for (auto& [id, session] : state.sessions) {
    (void)session.control.unregister_audio_session_notification(session.events);
  }
  state.sessions.clear();
  for (auto& [id, endpoint] : state.endpoints) {
    (void)endpoint.manager.unregister_session_notification(endpoint.notifications);
  }
  state.endpoints.clear();
  (void)platform::unregister_endpoint_notification_callback(state.enumerator,
                                                            state.endpoint_client);
}

}  // namespace zarn::audio
