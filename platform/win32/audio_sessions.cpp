/*
 * Wraps Core Audio endpoint enumeration and audio sessions in the platform handles declared by
 * audio_sessions.hpp. Each method calls one COM method on the interface held in its Impl and turns
 * the HRESULT into an HResult, HResultOr or ComObject. Calls that hand out an interface go through
 * handle_result, which gives the failure, an empty result for a null pointer, or a new handle
 * whose Impl owns the pointer. The path runs from a DeviceEnumerator through DeviceCollection to
 * AudioDevice, then activate_session_manager, SessionEnumerator, SessionControl and its
 * query_control2. The register functions pass the callback's COM object, so unregistering needs
 * the same callback.
 */
#include "platform/api/audio_sessions.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "platform/api/pimpl.hpp"
#include "platform/win32/core_audio_objects.hpp"

namespace zarn::platform {
namespace {

using win32::ComPtr;
using win32::take_co_string;
using win32::to_hresult;

// The handle around an interface that a call handed out, kept in `slot` of its Impl (or
// the call's failure).
template <class Handle, class Interface>
[[nodiscard]] ComObject<Handle> handle_result(HRESULT hr, ComPtr<Interface> object,
                                              ComPtr<Interface> Handle::Impl::*slot) {
  // A failed call gives its error even if it wrote something to the out pointer.
  if (FAILED(hr)) return std::unexpected(to_hresult(hr));
  // Success with a null interface gives an empty result (nullopt) rather than an error, so callers
  // must check for both.
  if (!object) return std::nullopt;
  // The pointer-to-member slot chooses which Impl field takes the interface (for example
  // &SessionManager::Impl::manager), so one template serves every handle type.
  auto impl = std::make_unique<typename Handle::Impl>();
  (*impl).*slot = std::move(object);
  return Handle(std::move(impl));
}

}  // namespace

ZARN_DEFINE_PLATFORM_HANDLE(DeviceCollection);

ZARN_DEFINE_PLATFORM_HANDLE(SessionControl2);

ZARN_DEFINE_PLATFORM_HANDLE(SessionControl);

ZARN_DEFINE_PLATFORM_HANDLE(SessionEnumerator);

ZARN_DEFINE_PLATFORM_HANDLE(SessionManager);

// --- Endpoint collections -------------------------------------------------------------------

HResultOr<std::uint32_t> DeviceCollection::get_count() const {
  // count is returned only when GetCount succeeds; on failure the converted error is returned
  // instead.
  UINT count = 0;
  const HRESULT hr = impl_->collection->GetCount(&count);
  if (FAILED(hr)) return std::unexpected(to_hresult(hr));
  return count;
}

ComObject<AudioDevice> DeviceCollection::item(std::uint32_t index) const {
  ComPtr<IMMDevice> device;
  const HRESULT hr = impl_->collection->Item(index, device.put());
  return handle_result<AudioDevice>(hr, std::move(device), &AudioDevice::Impl::device);
}

ComObject<DeviceCollection> enum_audio_endpoints(const DeviceEnumerator& enumerator, DataFlow flow,
                                                 std::uint32_t state_mask) {
  ComPtr<IMMDeviceCollection> collection;
  // flow is cast straight to EDataFlow, so DataFlow's values must equal Core Audio's; state_mask
  // is passed through unchanged.
  const HRESULT hr = enumerator.impl().enumerator->EnumAudioEndpoints(static_cast<EDataFlow>(flow),
                                                                      state_mask, collection.put());
  return handle_result<DeviceCollection>(hr, std::move(collection),
                                         &DeviceCollection::Impl::collection);
}

// --- Endpoint notifications -----------------------------------------------------------------

HResult register_endpoint_notification_callback(const DeviceEnumerator& enumerator,
                                                const EndpointCallback& callback) {
  // Only the callback's raw client pointer is passed, and unregistering must pass the same
  // pointer, so use the same EndpointCallback for both calls.
  return to_hresult(enumerator.impl().enumerator->RegisterEndpointNotificationCallback(
      callback.impl().client.get()));
}

HResult unregister_endpoint_notification_callback(const DeviceEnumerator& enumerator,
                                                  const EndpointCallback& callback) {
  return to_hresult(enumerator.impl().enumerator->UnregisterEndpointNotificationCallback(
      callback.impl().client.get()));
}

// --- Sessions -------------------------------------------------------------------------------

HResultOr<std::uint32_t> SessionControl2::get_state() const {
  // The initial value is never returned on failure; on success the state reaches the caller as a
  // plain number.
  AudioSessionState state = AudioSessionStateInactive;
  const HRESULT hr = impl_->control->GetState(&state);
  if (FAILED(hr)) return std::unexpected(to_hresult(hr));
  return static_cast<std::uint32_t>(state);
}

HResultOr<std::uint32_t> SessionControl2::get_process_id() const {
  DWORD pid = 0;
  // AUDCLNT_S_NO_SINGLE_PROCESS is a success code: the pid is kept.
  const HRESULT hr = impl_->control->GetProcessId(&pid);
  if (FAILED(hr)) return std::unexpected(to_hresult(hr));
  return pid;
}

HResultOr<std::optional<std::u16string>> SessionControl2::get_session_instance_identifier() const {
  wchar_t* id = nullptr;
  const HRESULT hr = impl_->control->GetSessionInstanceIdentifier(&id);
  std::optional<std::u16string> text = take_co_string(id);  // freed whatever the result
  if (FAILED(hr)) return std::unexpected(to_hresult(hr));
  return text;
}

HResult SessionControl2::register_audio_session_notification(
    const SessionEventsCallback& callback) const {
  return to_hresult(impl_->control->RegisterAudioSessionNotification(callback.impl().events.get()));
}

HResult SessionControl2::unregister_audio_session_notification(
    const SessionEventsCallback& callback) const {
  return to_hresult(
      impl_->control->UnregisterAudioSessionNotification(callback.impl().events.get()));
}

ComObject<SessionControl2> SessionControl::query_control2() const {
  ComPtr<IAudioSessionControl2> control;
  // A session that lacks IAudioSessionControl2 makes QueryInterface fail, and the caller receives
  // that as the error.
  const HRESULT hr =
      impl_->control->QueryInterface(__uuidof(IAudioSessionControl2), control.put_void());
  return handle_result<SessionControl2>(hr, std::move(control), &SessionControl2::Impl::control);
}

HResultOr<std::int32_t> SessionEnumerator::get_count() const {
  // IAudioSessionEnumerator counts with a signed int, hence std::int32_t here and for
  // get_session's index, unlike DeviceCollection's unsigned count.
  int count = 0;
  const HRESULT hr = impl_->enumerator->GetCount(&count);
  if (FAILED(hr)) return std::unexpected(to_hresult(hr));
  return count;
}

ComObject<SessionControl> SessionEnumerator::get_session(std::int32_t index) const {
  ComPtr<IAudioSessionControl> control;
  const HRESULT hr = impl_->enumerator->GetSession(index, control.put());
  return handle_result<SessionControl>(hr, std::move(control), &SessionControl::Impl::control);
}

ComObject<SessionEnumerator> SessionManager::get_session_enumerator() const {
  ComPtr<IAudioSessionEnumerator> enumerator;
  const HRESULT hr = impl_->manager->GetSessionEnumerator(enumerator.put());
  return handle_result<SessionEnumerator>(hr, std::move(enumerator),
                                          &SessionEnumerator::Impl::enumerator);
}

HResult SessionManager::register_session_notification(
    const SessionNotificationCallback& callback) const {
  return to_hresult(
      impl_->manager->RegisterSessionNotification(callback.impl().notification.get()));
}

HResult SessionManager::unregister_session_notification(
    const SessionNotificationCallback& callback) const {
  return to_hresult(
      impl_->manager->UnregisterSessionNotification(callback.impl().notification.get()));
}

ComObject<SessionManager> activate_session_manager(const AudioDevice& device) {
  ComPtr<IAudioSessionManager2> manager;
  // Activates IAudioSessionManager2 on the device with no activation parameters; put_void supplies
  // the out parameter as a void**.
  const HRESULT hr = device.impl().device->Activate(__uuidof(IAudioSessionManager2), CLSCTX_ALL,
                                                    nullptr, manager.put_void());
  return handle_result<SessionManager>(hr, std::move(manager), &SessionManager::Impl::manager);
}

}  // namespace zarn::platform
