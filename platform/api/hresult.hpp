#pragma once

// HRESULTs as the COM calls of the platform return them, and their error values.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/error.hpp"
#include "platform/api/os_error.hpp"

namespace zarn::platform {

// A raw HRESULT. Negative (high bit set) means failure; success codes other than S_OK
// (S_FALSE, AUDCLNT_S_BUFFER_EMPTY) carry information.
struct HResult {
  std::uint32_t code = 0;

  constexpr bool failed() const { return (code & 0x8000'0000u) != 0; }
  constexpr bool succeeded() const { return !failed(); }
  friend constexpr bool operator==(HResult, HResult) = default;
};

inline constexpr HResult kSOk{0x0000'0000};
inline constexpr HResult kSFalse{0x0000'0001};
inline constexpr HResult kENotImpl{0x8000'4001};
inline constexpr HResult kENoInterface{0x8000'4002};
inline constexpr HResult kEPointer{0x8000'4003};
inline constexpr HResult kEFail{0x8000'4005};
inline constexpr HResult kEInvalidArg{0x8007'0057};
inline constexpr HResult kENotFound{0x8007'0490};  // HRESULT_FROM_WIN32(ERROR_NOT_FOUND)
inline constexpr HResult kRpcEChangedMode{0x8001'0106};
inline constexpr HResult kRpcEWrongThread{0x8001'010E};
inline constexpr HResult kCoENotInitialized{0x8004'01F0};

// A value, or the failed HRESULT of the call that should have produced it.
template <class T>
using HResultOr = std::expected<T, HResult>;

// A call that hands out a COM interface: a failed HRESULT, or success with the interface
// or (rarely, but the platform allows it) success without one.
template <class T>
using ComObject = std::expected<std::optional<T>, HResult>;

// "0x88890004": the code as eight upper-case hexadecimal digits.
inline std::string hresult_hex(HResult hr) {
  return fmt::format("0x{:08X}", hr.code);
}

// The error value of a failed HRESULT: the system's message followed by the code in
// parentheses ("Element not found. (0x80070490)"), or the code alone when the system
// has no message for it. Kind Io, with the HRESULT as its code.
[[nodiscard]] inline core::Error hresult_error(HResult hr) {
  // Both platforms answer "Unknown error" for a code they have no message for.
  std::string message = os_error_message(hr.code);
  std::string text = (message.empty() || message == "Unknown error")
                         ? hresult_hex(hr)
                         : fmt::format("{} ({})", message, hresult_hex(hr));
  return core::Error(std::move(text), core::ErrorKind::Io, static_cast<std::int64_t>(hr.code));
}

// A failed HRESULT as an error with `context` above it.
[[nodiscard]] inline core::Error hresult_error(HResult hr, std::string context) {
  return hresult_error(hr).context(std::move(context));
}

// The error value of a failed status (an HRESULT or an SSPI status) of the step `failed`:
// the system's message as to_error words it ("<message> (os error <code>)"), or, where
// the system has none, what failed with the code ("TLS handshake failed (0x80090304)").
// Kind Io, with the code.
[[nodiscard]] inline core::Error step_error(HResult hr, std::string_view failed) {
  const std::string message = os_error_message(hr.code);
  if (message.empty() || message == "Unknown error")
    return core::Error(fmt::format("{} ({})", failed, hresult_hex(hr)), core::ErrorKind::Io,
                       static_cast<std::int64_t>(hr.code));
  return core::Error::os(hr.code, message);
}

// Whether an error (anywhere in its chain) came from this HRESULT.
inline bool has_hresult(const core::Error& error, HResult hr) {
  for (const auto& link : error.chain()) {
    if (link.code && *link.code == static_cast<std::int64_t>(hr.code)) return true;
  }
  return false;
}

// The interface of a call that hands one out. A failure becomes its error under
// `context`; a success without an interface becomes the error `context` itself, with
// no cause below it.
template <class T>
[[nodiscard]] core::Result<T> require_interface(ComObject<T> result, std::string context) {
  if (!result) return std::unexpected(hresult_error(result.error(), std::move(context)));
  if (!result->has_value()) return std::unexpected(core::Error(std::move(context)));
  return std::move(**result);
}

}  // namespace zarn::platform
