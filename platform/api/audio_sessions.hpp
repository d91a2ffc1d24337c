#pragma once

// Core Audio endpoint collections, audio sessions and change notifications, at the level of
// single calls (see platform/api/core_audio.hpp for the rules of this seam). Every call returns
// the platform's raw result; texts, skip rules and ordering live above the seam.
//
// Threading: the objects here belong to the multithreaded apartment and may be used on any
// thread that has joined it (the routing monitor hands a session control from a notification
// thread to its own). Callback handlers are called on the platform's notification threads,
// possibly several at once, between registration and unregistration (and, for a notification
// already under way, shortly after): a handler must not block and must stay valid as long as
// its callback object, which the platform may hold after unregistration.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/api/core_audio.hpp"
#include "platform/api/hresult.hpp"

namespace zarn::platform {

// DEVICE_STATE_ACTIVE, the state mask of EnumAudioEndpoints that lists active endpoints only.
inline constexpr std::uint32_t kDeviceStateActive = 0x1;

// AudioSessionState.
inline constexpr std::uint32_t kAudioSessionStateInactive = 0;
inline constexpr std::uint32_t kAudioSessionStateActive = 1;
inline constexpr std::uint32_t kAudioSessionStateExpired = 2;

// --- Endpoint collections ---------------------------------------------------------------

// IMMDeviceCollection; released when destroyed.
class DeviceCollection {
 public:
  struct Impl;
  explicit DeviceCollection(std::unique_ptr<Impl> impl);
  DeviceCollection(DeviceCollection&&) noexcept;
  DeviceCollection& operator=(DeviceCollection&&) noexcept;
  ~DeviceCollection();
  Impl& impl() const { return *impl_; }

  // IMMDeviceCollection::GetCount.
  [[nodiscard]] HResultOr<std::uint32_t> get_count() const;
  // IMMDeviceCollection::Item.
  [[nodiscard]] ComObject<AudioDevice> item(std::uint32_t index) const;

 private:
  std::unique_ptr<Impl> impl_;
};

// IMMDeviceEnumerator::EnumAudioEndpoints.
[[nodiscard]] ComObject<DeviceCollection> enum_audio_endpoints(const DeviceEnumerator& enumerator,
                                                               DataFlow flow,
                                                               std::uint32_t state_mask);

// --- Callback handlers --------------------------------------------------------------------
// Implemented above the seam; the platform wraps each in an agile COM object (it answers
// IAgileObject and hands out the free-threaded marshaler) whose methods call the handler
// and always return S_OK. Endpoint ids arrive as the platform's wide strings, none for a
// null pointer.

// IMMNotificationClient. OnPropertyValueChanged is not passed on.
class EndpointNotificationHandler {
 public:
  virtual ~EndpointNotificationHandler() = default;
  virtual void on_device_state_changed(const std::optional<std::u16string>& endpoint_id,
                                       std::uint32_t new_state) = 0;
  virtual void on_device_added(const std::optional<std::u16string>& endpoint_id) = 0;
  virtual void on_device_removed(const std::optional<std::u16string>& endpoint_id) = 0;
  // `flow` and `role` are the raw EDataFlow and ERole values.
  virtual void on_default_device_changed(std::uint32_t flow, std::uint32_t role,
                                         const std::optional<std::u16string>& endpoint_id) = 0;
};

class SessionControl;

// IAudioSessionNotification.
class SessionNotificationHandler {
 public:
  virtual ~SessionNotificationHandler() = default;
  // The new session's control with a reference of its own (none for a null pointer).
  virtual void on_session_created(std::optional<SessionControl> session) = 0;
};

// IAudioSessionEvents. The other five methods are not passed on.
class SessionEventsHandler {
 public:
  virtual ~SessionEventsHandler() = default;
  virtual void on_state_changed(std::uint32_t new_state) = 0;
  virtual void on_session_disconnected(std::uint32_t reason) = 0;
};

// A callback object: the COM object that the platform registers, holding its handler.
// Copies share one object (one reference each); the same object must be given to the
// unregistration that matches a registration.
template <class Handler>
class Callback {
 public:
  struct Impl;
  explicit Callback(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

using EndpointCallback = Callback<EndpointNotificationHandler>;
using SessionNotificationCallback = Callback<SessionNotificationHandler>;
using SessionEventsCallback = Callback<SessionEventsHandler>;

EndpointCallback make_endpoint_callback(std::shared_ptr<EndpointNotificationHandler> handler);
SessionNotificationCallback make_session_notification_callback(
    std::shared_ptr<SessionNotificationHandler> handler);
SessionEventsCallback make_session_events_callback(std::shared_ptr<SessionEventsHandler> handler);

// IMMDeviceEnumerator::RegisterEndpointNotificationCallback and its undoing.
[[nodiscard]] HResult register_endpoint_notification_callback(const DeviceEnumerator& enumerator,
                                                              const EndpointCallback& callback);
[[nodiscard]] HResult unregister_endpoint_notification_callback(const DeviceEnumerator& enumerator,
                                                                const EndpointCallback& callback);

// --- Sessions ----------------------------------------------------------------------------

// IAudioSessionControl2; released when destroyed.
class SessionControl2 {
 public:
  struct Impl;
  explicit SessionControl2(std::unique_ptr<Impl> impl);
  SessionControl2(SessionControl2&&) noexcept;
  SessionControl2& operator=(SessionControl2&&) noexcept;
  ~SessionControl2();
  Impl& impl() const { return *impl_; }

  // GetState: kAudioSessionState*.
  [[nodiscard]] HResultOr<std::uint32_t> get_state() const;
  // GetProcessId. (AUDCLNT_S_NO_SINGLE_PROCESS is a success with the pid the platform gave.)
  [[nodiscard]] HResultOr<std::uint32_t> get_process_id() const;
  // GetSessionInstanceIdentifier; none for a null string. The platform's copy is freed.
  [[nodiscard]] HResultOr<std::optional<std::u16string>> get_session_instance_identifier() const;
  // RegisterAudioSessionNotification / UnregisterAudioSessionNotification.
  [[nodiscard]] HResult register_audio_session_notification(
      const SessionEventsCallback& callback) const;
  [[nodiscard]] HResult unregister_audio_session_notification(
      const SessionEventsCallback& callback) const;

 private:
  std::unique_ptr<Impl> impl_;
};

// IAudioSessionControl; released when destroyed.
class SessionControl {
 public:
  struct Impl;
  explicit SessionControl(std::unique_ptr<Impl> impl);
  SessionControl(SessionControl&&) noexcept;
  SessionControl& operator=(SessionControl&&) noexcept;
  ~SessionControl();
  Impl& impl() const { return *impl_; }

  // QueryInterface for IAudioSessionControl2.
  [[nodiscard]] ComObject<SessionControl2> query_control2() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// IAudioSessionEnumerator; released when destroyed.
class SessionEnumerator {
 public:
  struct Impl;
  explicit SessionEnumerator(std::unique_ptr<Impl> impl);
  SessionEnumerator(SessionEnumerator&&) noexcept;
  SessionEnumerator& operator=(SessionEnumerator&&) noexcept;
  ~SessionEnumerator();
  Impl& impl() const { return *impl_; }

  // GetCount (the platform's signed count).
  [[nodiscard]] HResultOr<std::int32_t> get_count() const;
  // GetSession.
  [[nodiscard]] ComObject<SessionControl> get_session(std::int32_t index) const;

 private:
  std::unique_ptr<Impl> impl_;
};

// IAudioSessionManager2; released when destroyed.
class SessionManager {
 public:
  struct Impl;
  explicit SessionManager(std::unique_ptr<Impl> impl);
  SessionManager(SessionManager&&) noexcept;
  SessionManager& operator=(SessionManager&&) noexcept;
  ~SessionManager();
  Impl& impl() const { return *impl_; }

  // GetSessionEnumerator.
  [[nodiscard]] ComObject<SessionEnumerator> get_session_enumerator() const;
  // RegisterSessionNotification / UnregisterSessionNotification.
  [[nodiscard]] HResult register_session_notification(
      const SessionNotificationCallback& callback) const;
  [[nodiscard]] HResult unregister_session_notification(
      const SessionNotificationCallback& callback) const;

 private:
  std::unique_ptr<Impl> impl_;
};

// IMMDevice::Activate for IAudioSessionManager2 in all class contexts, without parameters.
[[nodiscard]] ComObject<SessionManager> activate_session_manager(const AudioDevice& device);

}  // namespace zarn::platform
