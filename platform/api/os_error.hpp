#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace zarn::platform {

// A raw Win32 error code as a platform call returned it.
struct OsError {
  std::uint32_t code = 0;
};

// Win32 error codes that portable code tests for.
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorBadFileType = 222;
inline constexpr std::uint32_t kErrorFileExists = 80;      // creating a file that exists
inline constexpr std::uint32_t kErrorAlreadyExists = 183;  // a folder or named object

// The operating system's message for a code, without trailing white space
// ("Access is denied."). The simulated platform knows the common codes.
std::string os_error_message(std::uint32_t code);

// The error value of a code: "<message> (os error <code>)".
[[nodiscard]] inline core::Error to_error(OsError e) {
  return core::Error::os(e.code, os_error_message(e.code));
}

}  // namespace zarn::platform
