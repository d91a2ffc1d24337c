#pragma once

// The COM objects behind the Core Audio handles of platform/api/core_audio.hpp, for the
// Windows implementations that need the raw interfaces (device enumeration, sessions,
// process-loopback activation).

#include <windows.h>
// windows.h first: these need its types.
#include <audioclient.h>
#include <audiopolicy.h>
#include <mmdeviceapi.h>
#include <objbase.h>

#include <cwchar>
#include <optional>
#include <string>
#include <utility>

#include "platform/api/audio_sessions.hpp"
#include "platform/api/core_audio.hpp"
#include "platform/api/process_loopback.hpp"

namespace zarn::platform::win32 {

// An owned COM interface pointer: released when reset or destroyed.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  explicit ComPtr(T* adopted) : pointer_(adopted) {}
  ComPtr(ComPtr&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != &other) {
      reset();
      pointer_ = std::exchange(other.pointer_, nullptr);
    }
    return *this;
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() { reset(); }

  void reset() {
    if (pointer_ != nullptr) std::exchange(pointer_, nullptr)->Release();
  }
  // For out-parameters: releases what is held and hands out the slot.
  T** put() {
    reset();
    return &pointer_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  T* get() const { return pointer_; }
  T* operator->() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }

 private:
  T* pointer_ = nullptr;
};

[[nodiscard]] inline HResult to_hresult(HRESULT hr) {
  return HResult{static_cast<std::uint32_t>(hr)};
}

// A wide string handed out by COM (CoTaskMemAlloc), freed in every case; none for null.
inline std::optional<std::u16string> take_co_string(wchar_t* text) {
  if (text == nullptr) return std::nullopt;
  struct Free {
    wchar_t* text;
    ~Free() { ::CoTaskMemFree(text); }
  } free_text{text};
  return std::u16string(reinterpret_cast<const char16_t*>(text), std::wcslen(text));
}

// A wide string that the platform lends to a callback, copied; none for null.
inline std::optional<std::u16string> copy_wide(const wchar_t* text) {
  if (text == nullptr) return std::nullopt;
  return std::u16string(reinterpret_cast<const char16_t*>(text), std::wcslen(text));
}

}  // namespace zarn::platform::win32

namespace zarn::platform {

struct Event::Impl {
  HANDLE handle = nullptr;
  ~Impl() {
    if (handle != nullptr) ::CloseHandle(handle);
  }
};

struct CaptureClient::Impl {
  win32::ComPtr<IAudioCaptureClient> client;
};

struct AudioClient::Impl {
  win32::ComPtr<IAudioClient> client;
};

struct AudioDevice::Impl {
  win32::ComPtr<IMMDevice> device;
};

struct DeviceEnumerator::Impl {
  win32::ComPtr<IMMDeviceEnumerator> enumerator;
};

struct DeviceCollection::Impl {
  win32::ComPtr<IMMDeviceCollection> collection;
};

struct SessionControl2::Impl {
  win32::ComPtr<IAudioSessionControl2> control;
};

struct SessionControl::Impl {
  win32::ComPtr<IAudioSessionControl> control;
};

struct SessionEnumerator::Impl {
  win32::ComPtr<IAudioSessionEnumerator> enumerator;
};

struct SessionManager::Impl {
  win32::ComPtr<IAudioSessionManager2> manager;
};

// The callback objects (platform/win32/audio_callbacks.cpp); each Impl holds one reference.
template <>
struct Callback<EndpointNotificationHandler>::Impl {
  win32::ComPtr<IMMNotificationClient> client;
};

template <>
struct Callback<SessionNotificationHandler>::Impl {
  win32::ComPtr<IAudioSessionNotification> notification;
};

template <>
struct Callback<SessionEventsHandler>::Impl {
  win32::ComPtr<IAudioSessionEvents> events;
};

struct ActivatedInterface::Impl {
  win32::ComPtr<IUnknown> object;
};

struct ActivateOperation::Impl {
  win32::ComPtr<IActivateAudioInterfaceAsyncOperation> operation;
};

}  // namespace zarn::platform
