#pragma once

// The COM objects behind the Core Audio handles of platform/api/core_audio.hpp, for the
// Windows implementations that need the raw interfaces (device enumeration, sessions,
// process-loopback activation).

#include <windows.h>
// windows.h first: these need its types.
#include <audioclient.h>
#include <mmdeviceapi.h>

#include <utility>

#include "platform/api/core_audio.hpp"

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

inline HResult to_hresult(HRESULT hr) {
  return HResult{static_cast<std::uint32_t>(hr)};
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

}  // namespace zarn::platform
