/*
 * Implements the apartment rule: enter() turns RPC_E_CHANGED_MODE into a value that owns nothing,
 * any other failure into an error, and success into an owning value. Moves pass ownership over and
 * clear the source, so at most one object calls CoUninitialize for each initialisation.
 */
#include "audio/capture/com_apartment.hpp"

#include <utility>

#include "platform/api/core_audio.hpp"

namespace zarn::audio {

core::Result<ComApartment> ComApartment::enter() {
  const platform::HResult hr = platform::co_initialize_multithreaded();
  if (hr == platform::kRpcEChangedMode) return ComApartment(false);
  if (hr.failed()) return core::fail("CoInitializeEx failed: " + platform::hresult_hex(hr));
  return ComApartment(true);
}

ComApartment::ComApartment(ComApartment&& other) noexcept
    : owns_(std::exchange(other.owns_, false)) {}

ComApartment& ComApartment::operator=(ComApartment&& other) noexcept {
  if (this != &other) {
    if (owns_) platform::co_uninitialize();
    owns_ = std::exchange(other.owns_, false);
  }
  return *this;
}

ComApartment::~ComApartment() {
  if (owns_) platform::co_uninitialize();
}

}  // namespace zarn::audio
