#pragma once

// The IUnknown half of the COM objects this program hands to the platform: a thread-safe
// reference count, and agility (the object answers IAgileObject and hands out the
// free-threaded marshaler, aggregated with the object as its outer unknown, for IMarshal),
// so that the platform may call it on any thread without marshalling.

#include <windows.h>
// windows.h first: these need its types.
#include <objbase.h>
#include <objidl.h>

#include "platform/win32/core_audio_objects.hpp"

namespace zarn::platform::win32 {

// Derive a final class from AgileObject<Interface> and implement Interface's own methods;
// create it with `new` (it starts with one reference, which the creator owns) and let
// Release delete it.
template <class Interface>
class AgileObject : public Interface {
 public:
  AgileObject(const AgileObject&) = delete;
  AgileObject& operator=(const AgileObject&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) final {
    if (out == nullptr) return E_POINTER;
    if (iid == __uuidof(IUnknown) || iid == __uuidof(Interface) || iid == __uuidof(IAgileObject)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    // The marshaler's own QueryInterface counts the reference on this object (its outer).
    if (iid == __uuidof(IMarshal) && marshaler_) return marshaler_->QueryInterface(iid, out);
    *out = nullptr;
    return E_NOINTERFACE;
  }

  ULONG STDMETHODCALLTYPE AddRef() final {
    return static_cast<ULONG>(::InterlockedIncrement(&references_));
  }

  ULONG STDMETHODCALLTYPE Release() final {
    const LONG left = ::InterlockedDecrement(&references_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }

 protected:
  AgileObject() {
    // Without the marshaler (out of memory) the object is still agile but answers no IMarshal.
    IUnknown* outer = static_cast<Interface*>(this);
    if (FAILED(::CoCreateFreeThreadedMarshaler(outer, marshaler_.put()))) marshaler_.reset();
  }
  virtual ~AgileObject() = default;

 private:
  LONG references_ = 1;
  // The marshaler's inner (non-delegating) unknown; it holds no reference on this object.
  ComPtr<IUnknown> marshaler_;
};

}  // namespace zarn::platform::win32
