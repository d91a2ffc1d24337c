#pragma once

// The routing monitor's callback handlers, which the platform calls on its notification
// threads (possibly several at once) when endpoints, defaults and audio sessions change.
// A handler never blocks and never fails: it converts the id, tries its queue once
// (dropping the item and raising the shared overflow flag when there is no room) and
// signals the monitor's wake event where the monitor thread has work to do. Anything that
// needs a call into a new session is left to the monitor thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio/capture/routing_event.hpp"
#include "platform/api/audio_sessions.hpp"
#include "platform/api/core_audio.hpp"
#include "runtime/bounded_queue.hpp"

namespace zarn::audio {

using RoutingEventQueue = runtime::BoundedQueue<RoutingEvent>;

// A session announced by OnSessionCreated, on its way to the monitor thread.
struct CreatedSession {
  platform::SessionControl control;
  std::string endpoint_id;  // the render endpoint carrying it
};

// Session creations waiting for the monitor thread.
inline constexpr std::size_t kNotificationQueueCapacity = 256;
using NotificationQueue = runtime::BoundedQueue<CreatedSession>;

// Raised by whoever had to drop an event or a session creation; read and cleared by the
// monitor's reconcile, which then makes up for what may have been lost.
using OverflowFlag = std::shared_ptr<std::atomic<bool>>;

// The auto-reset event that wakes the monitor thread.
using WakeEvent = std::shared_ptr<const platform::Event>;

// An event of one of the Session* kinds that carry only a pid.
RoutingEvent session_event(RoutingEvent::Kind kind, std::uint32_t pid);

// Queues `event` if the host queue has room; otherwise (full or closed) drops it and
// raises `overflow`. Never waits.
void offer_routing_event(RoutingEventQueue::Sender& events, std::atomic<bool>& overflow,
                         RoutingEvent event);

// IMMNotificationClient: device arrivals, removals and state changes go to the host and
// wake the monitor; default changes go to the host only.
class EndpointNotificationClient final : public platform::EndpointNotificationHandler {
 public:
  EndpointNotificationClient(RoutingEventQueue::Sender events, OverflowFlag overflow,
                             WakeEvent wake);

  void on_device_state_changed(const std::optional<std::u16string>& endpoint_id,
                               std::uint32_t new_state) override;
  void on_device_added(const std::optional<std::u16string>& endpoint_id) override;
  void on_device_removed(const std::optional<std::u16string>& endpoint_id) override;
  void on_default_device_changed(std::uint32_t flow, std::uint32_t role,
                                 const std::optional<std::u16string>& endpoint_id) override;

 private:
  void offer_and_wake(RoutingEvent event);

  RoutingEventQueue::Sender events_;
  OverflowFlag overflow_;
  WakeEvent wake_;
};

// IAudioSessionNotification of one render endpoint: hands each new session to the
// monitor thread and wakes it.
class SessionNotificationClient final : public platform::SessionNotificationHandler {
 public:
  SessionNotificationClient(std::string endpoint_id, NotificationQueue::Sender created,
                            OverflowFlag overflow, WakeEvent wake);

  void on_session_created(std::optional<platform::SessionControl> session) override;

 private:
  const std::string endpoint_id_;
  NotificationQueue::Sender created_;
  OverflowFlag overflow_;
  WakeEvent wake_;
};

// IAudioSessionEvents of one session: state changes and disconnection go to the host with
// the pid read when the session was registered. The monitor is not woken.
class SessionEventsClient final : public platform::SessionEventsHandler {
 public:
  SessionEventsClient(RoutingEventQueue::Sender events, OverflowFlag overflow, std::uint32_t pid);

  void on_state_changed(std::uint32_t new_state) override;
  void on_session_disconnected(std::uint32_t reason) override;

 private:
  RoutingEventQueue::Sender events_;
  OverflowFlag overflow_;
  const std::uint32_t pid_;
};

}  // namespace zarn::audio
