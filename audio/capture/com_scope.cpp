/*
 * enter() yields an owning scope on S_OK or S_FALSE, a non-owning one on RPC_E_CHANGED_MODE, and
 * an error otherwise; moves hand ownership across and clear the source.
 */
#include "audio/capture/com_scope.hpp"

#include <utility>

#include "platform/api/core_audio.hpp"

namespace zarn::audio {

core::Result<ComScope> ComScope::enter() {
  const platform::HResult hr = platform::co_initialize_multithreaded();
  if (hr == platform::kRpcEChangedMode) return ComScope(false);
  if (hr.failed()) return core::fail("CoInitializeEx failed: " + platform::hresult_hex(hr));
  return ComScope(true);
}

ComScope::ComScope(ComScope&& other) noexcept : owns_(std::exchange(other.owns_, false)) {}

ComScope& ComScope::operator=(ComScope&& other) noexcept {
  if (this != &other) {
    // Move-assigning over an owning scope undoes its initialisation first; the source is left
    // non-owning, so nothing is undone twice.
    if (owns_) platform::co_uninitialize();
    owns_ = std::exchange(other.owns_, false);
  }
  return *this;
}

ComScope::~ComScope() {
  if (owns_) platform::co_uninitialize();
}

}  // namespace zarn::audio
