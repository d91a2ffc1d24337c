// The callback objects that Core Audio calls: each passes its notifications on to a handler
// of platform/api/audio_sessions.hpp and answers S_OK whatever the handler does.

#include <memory>
#include <optional>
#include <utility>

#include "platform/api/audio_sessions.hpp"
#include "platform/win32/agile_object.hpp"
#include "platform/win32/core_audio_objects.hpp"

namespace zarn::platform {
namespace {

using win32::AgileObject;
using win32::ComPtr;
using win32::copy_wide;

// Calls `call` with the handler, if there is one; nothing it throws crosses the COM
// boundary.
template <class Handler, class Call>
void pass_on(const std::shared_ptr<Handler>& handler, Call&& call) noexcept {
  // With a null handler every notification is a no-op, and the COM method still answers S_OK.
  if (!handler) return;
  // This swallows any exception from the handler or from building its arguments; since pass_on is
  // noexcept, an escaping exception would otherwise end in std::terminate.
  try {
    std::forward<Call>(call)(*handler);
  } catch (...) {
  }
}

// The shared_ptr keeps the handler alive for as long as this COM object lives, and Release deletes
// the object when its last reference goes.
class EndpointNotificationClient final : public AgileObject<IMMNotificationClient> {
 public:
  explicit EndpointNotificationClient(std::shared_ptr<EndpointNotificationHandler> handler)
      : handler_(std::move(handler)) {}

  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR endpoint_id, DWORD new_state) override {
    pass_on(handler_, [&](auto& handler) {
      handler.on_device_state_changed(copy_wide(endpoint_id), new_state);
    });
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR endpoint_id) override {
    pass_on(handler_, [&](auto& handler) { handler.on_device_added(copy_wide(endpoint_id)); });
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR endpoint_id) override {
    pass_on(handler_, [&](auto& handler) { handler.on_device_removed(copy_wide(endpoint_id)); });
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role,
                                                   LPCWSTR endpoint_id) override {
    pass_on(handler_, [&](auto& handler) {
      // EDataFlow and ERole reach the handler as plain numbers, which keeps Core Audio types out
      // of the handler's interface.
      handler.on_default_device_changed(static_cast<std::uint32_t>(flow),
                                        static_cast<std::uint32_t>(role), copy_wide(endpoint_id));
    });
    return S_OK;
  }

  // Property value changes are acknowledged but not passed on.
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override {
    return S_OK;
  }

 private:
  const std::shared_ptr<EndpointNotificationHandler> handler_;
};

class SessionNotification final : public AgileObject<IAudioSessionNotification> {
 public:
  explicit SessionNotification(std::shared_ptr<SessionNotificationHandler> handler)
      : handler_(std::move(handler)) {}

  HRESULT STDMETHODCALLTYPE OnSessionCreated(IAudioSessionControl* session) override {
    pass_on(handler_, [&](auto& handler) {
      std::optional<SessionControl> control;
      // A null session still reaches the handler, as an empty optional, rather than being dropped.
      if (session != nullptr) {
        // The Impl is allocated before the AddRef, so if allocation throws (and pass_on swallows
        // it), no extra reference on the session is left behind.
        auto impl = std::make_unique<SessionControl::Impl>();
        // The platform's reference is only lent for the call: the handler gets its own.
        session->AddRef();
        impl->control = ComPtr<IAudioSessionControl>(session);
        control.emplace(std::move(impl));
      }
      handler.on_session_created(std::move(control));
    });
    return S_OK;
  }

 private:
  const std::shared_ptr<SessionNotificationHandler> handler_;
};

class SessionEvents final : public AgileObject<IAudioSessionEvents> {
 public:
  explicit SessionEvents(std::shared_ptr<SessionEventsHandler> handler)
      : handler_(std::move(handler)) {}

  // Name, icon, volume and grouping changes are answered with S_OK and go no further; only state
  // changes and disconnection reach the handler.
  HRESULT STDMETHODCALLTYPE OnDisplayNameChanged(LPCWSTR, LPCGUID) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnIconPathChanged(LPCWSTR, LPCGUID) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnSimpleVolumeChanged(float, BOOL, LPCGUID) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnChannelVolumeChanged(DWORD, float[], DWORD, LPCGUID) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnGroupingParamChanged(LPCGUID, LPCGUID) override { return S_OK; }

  HRESULT STDMETHODCALLTYPE OnStateChanged(AudioSessionState new_state) override {
    pass_on(handler_, [&](auto& handler) {
      // AudioSessionState reaches the handler as its numeric value.
      handler.on_state_changed(static_cast<std::uint32_t>(new_state));
    });
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE OnSessionDisconnected(AudioSessionDisconnectReason reason) override {
    pass_on(handler_, [&](auto& handler) {
      handler.on_session_disconnected(static_cast<std::uint32_t>(reason));
    });
    return S_OK;
  }

 private:
  const std::shared_ptr<SessionEventsHandler> handler_;
};

}  // namespace

// Each factory wraps a new callback object in a ComPtr inside a shared Impl. The object is created
// holding one reference, owned by its creator as AgileObject requires, and that reference is
// handed to the ComPtr.
EndpointCallback make_endpoint_callback(std::shared_ptr<EndpointNotificationHandler> handler) {
  auto impl = std::make_shared<EndpointCallback::Impl>();
  impl->client = ComPtr<IMMNotificationClient>(new EndpointNotificationClient(std::move(handler)));
  return EndpointCallback(std::move(impl));
}

SessionNotificationCallback make_session_notification_callback(
    std::shared_ptr<SessionNotificationHandler> handler) {
  auto impl = std::make_shared<SessionNotificationCallback::Impl>();
  impl->notification =
      ComPtr<IAudioSessionNotification>(new SessionNotification(std::move(handler)));
  return SessionNotificationCallback(std::move(impl));
}

SessionEventsCallback make_session_events_callback(std::shared_ptr<SessionEventsHandler> handler) {
  auto impl = std::make_shared<SessionEventsCallback::Impl>();
  impl->events = ComPtr<IAudioSessionEvents>(new SessionEvents(std::move(handler)));
  return SessionEventsCallback(std::move(impl));
}

}  // namespace zarn::platform
