#pragma once

// The COM set-up rule of every thread that does Core Audio work: join the multithreaded
// apartment, carry on in whatever apartment the thread is already in
// (RPC_E_CHANGED_MODE), and undo only an initialisation of one's own.

#include "core/error.hpp"
#include "platform/api/hresult.hpp"

namespace zarn::audio {

class ComApartment {
 public:
  // CoInitializeEx for the multithreaded apartment on the calling thread. Any failure
  // other than RPC_E_CHANGED_MODE is the error "CoInitializeEx failed: 0x........".
  static core::Result<ComApartment> enter();

  ComApartment(ComApartment&& other) noexcept;
  ComApartment& operator=(ComApartment&& other) noexcept;
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  // CoUninitialize when CoInitializeEx succeeded (S_OK or S_FALSE), on the same thread.
  ~ComApartment();

  // Whether this thread's initialisation is ours to undo (not after RPC_E_CHANGED_MODE).
  bool owns_initialization() const { return owns_; }

 private:
  explicit ComApartment(bool owns) : owns_(owns) {}
  bool owns_ = false;
};

}  // namespace zarn::audio
