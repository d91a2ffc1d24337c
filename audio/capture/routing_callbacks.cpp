/*
 * Turns platform notifications into queued work for the monitor. Every handler of one monitor
 * shares a host event queue sender, an overflow flag and a wake event. A callback converts the
 * endpoint id with platform_text (null or ill-formed ids become empty), tries its queue once,
 * raises the flag if the item could not be queued, and then, for device changes and session
 * creations, sets the wake event. Session creations travel on a separate NotificationQueue
 * together with their endpoint id. Only on that queue does a closed queue not raise the flag.
 */
#include "audio/capture/routing_callbacks.hpp"

#include <utility>

#include "audio/capture/device.hpp"

namespace zarn::audio {
namespace {

using Kind = RoutingEvent::Kind;

// ERole eCommunications.
constexpr std::uint32_t kRoleCommunications = 2;

// Sets the auto-reset event, so the monitor's wait returns; several signals arriving before that
// wait yield a single wake-up.
void signal(const WakeEvent& wake) {
  (void)platform::set_event(*wake);  // a lost signal only delays the next reconcile
}

}  // namespace

// Only kind and pid are set; every other field keeps its default.
RoutingEvent session_event(RoutingEvent::Kind kind, std::uint32_t pid) {
  RoutingEvent event;
  event.kind = kind;
  event.pid = pid;
  return event;
}

void offer_routing_event(RoutingEventQueue::Sender& events, std::atomic<bool>& overflow,
                         RoutingEvent event) {
  // One attempt only: a full queue and a closed queue both drop the event and raise the flag,
  // which the monitor's reconcile reads.
  if (!events.try_send(std::move(event)).queued()) overflow.store(true);
}

EndpointNotificationClient::EndpointNotificationClient(RoutingEventQueue::Sender events,
                                                       OverflowFlag overflow, WakeEvent wake)
    : events_(std::move(events)), overflow_(std::move(overflow)), wake_(std::move(wake)) {}

// The wake follows even when the offer failed, so the monitor runs a reconcile and sees the raised
// flag.
void EndpointNotificationClient::offer_and_wake(RoutingEvent event) {
  offer_routing_event(events_, *overflow_, std::move(event));
  signal(wake_);
}

void EndpointNotificationClient::on_device_state_changed(
    const std::optional<std::u16string>& endpoint_id, std::uint32_t new_state) {
  // Every state other than active maps to removal; for example, states 2 and 8 both yield
  // DeviceRemoved.
  const Kind kind =
      new_state == platform::kDeviceStateActive ? Kind::DeviceAdded : Kind::DeviceRemoved;
  offer_and_wake({.kind = kind, .endpoint_id = platform_text(endpoint_id)});
}

void EndpointNotificationClient::on_device_added(const std::optional<std::u16string>& endpoint_id) {
  offer_and_wake({.kind = Kind::DeviceAdded, .endpoint_id = platform_text(endpoint_id)});
}

void EndpointNotificationClient::on_device_removed(
    const std::optional<std::u16string>& endpoint_id) {
  offer_and_wake({.kind = Kind::DeviceRemoved, .endpoint_id = platform_text(endpoint_id)});
}

// Flow is ignored, so capture defaults are queued as well; only role 2 sets role_comms, so roles 0
// and 1 give false.
void EndpointNotificationClient::on_default_device_changed(
    std::uint32_t /*flow*/, std::uint32_t role, const std::optional<std::u16string>& endpoint_id) {
  // Capture defaults are reported too; nothing for the monitor thread to do.
  offer_routing_event(events_, *overflow_,
                      {.kind = Kind::DefaultChanged,
                       .endpoint_id = platform_text(endpoint_id),
                       .role_comms = role == kRoleCommunications});
}

SessionNotificationClient::SessionNotificationClient(std::string endpoint_id,
                                                     NotificationQueue::Sender created,
                                                     OverflowFlag overflow, WakeEvent wake)
    : endpoint_id_(std::move(endpoint_id)),
      created_(std::move(created)),
      overflow_(std::move(overflow)),
      wake_(std::move(wake)) {}

void SessionNotificationClient::on_session_created(
    std::optional<platform::SessionControl> session) {
  // A missing session queues nothing but still wakes the monitor below.
  if (session) {
    // The endpoint id is copied into each item, because the same handler serves every session
    // created on its endpoint.
    const auto sent = created_.try_send(CreatedSession{std::move(*session), endpoint_id_});
    // Closed: the monitor has ended and nobody needs the session any more.
    if (sent.status == runtime::SendStatus::Full) overflow_->store(true);
  }
  signal(wake_);
}

SessionEventsClient::SessionEventsClient(RoutingEventQueue::Sender events, OverflowFlag overflow,
                                         std::uint32_t pid)
    : events_(std::move(events)), overflow_(std::move(overflow)), pid_(pid) {}

// The new state is not passed on; the event carries only the pid fixed at construction.
void SessionEventsClient::on_state_changed(std::uint32_t /*new_state*/) {
  offer_routing_event(events_, *overflow_, session_event(Kind::SessionStateChanged, pid_));
}

// The disconnect reason is dropped in the same way; only the kind tells the two events apart.
void SessionEventsClient::on_session_disconnected(std::uint32_t /*reason*/) {
  offer_routing_event(events_, *overflow_, session_event(Kind::SessionDisconnected, pid_));
}

}  // namespace zarn::audio
