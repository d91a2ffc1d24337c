#pragma once

#include "platform/api/os_error.hpp"

namespace zarn::platform::sim {

// Customer-defined codes (bit 29 set) carry an errno that has no Win32 equivalent.
inline constexpr std::uint32_t kErrnoCodeFlag = 0x20000000;

// The Win32 error code that the same failure gives on Windows (ENOENT -> 2,
// EACCES -> 5, EPIPE -> 232, ...); an errno without one becomes kErrnoCodeFlag | errno.
[[nodiscard]] OsError os_error_from_errno(int error_number);

}  // namespace zarn::platform::sim
