#pragma once

// The COM set-up rule of every thread that does Core Audio work: join the multithreaded
// apartment, carry on in whatever apartment the thread is already in
// (RPC_E_CHANGED_MODE), and undo only an initialisation of one's own.

#include "core/error.hpp"
#include "platform/api/hresult.hpp"

namespace zarn::audio {

class ComScope {
 public:
  // CoInitializeEx for the multithreaded apartment on the calling thread. Any failure
  // other than RPC_E_CHANGED_MODE is the error "CoInitializeEx failed: 0x........".
  [[nodiscard]] static core::Result<ComScope> enter();

  ComScope(ComScope&& other) noexcept;
  ComScope& operator=(ComScope&& other) noexcept;
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  // CoUninitialize when CoInitializeEx succeeded (S_OK or S_FALSE), on the same thread.
  ~ComScope();

  // Whether this thread's initialisation is ours to undo (not after RPC_E_CHANGED_MODE).
  bool owns_initialization() const { return owns_; }

 private:
  explicit ComScope(bool owns) : owns_(owns) {}
  bool owns_ = false;
};

}  // namespace zarn::audio
