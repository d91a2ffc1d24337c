#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/api/os_error.hpp"

namespace zarn::platform {

// The logon SID of this process's token in its string form ("S-1-5-5-0-123456"):
// OpenProcessToken, GetTokenInformation(TokenLogonSid), ConvertSidToStringSidW.
// Success with none: the token lists no logon SID group. An SID text that is not
// valid UTF-16 fails with the conversion error's code (ERROR_NO_UNICODE_TRANSLATION).
[[nodiscard]] std::expected<std::optional<std::string>, OsError> query_logon_sid();

// A named mutex that is never owned or waited on: its existence is the lock. The
// handle stays open until the process ends.
struct NamedMutex {
  bool already_existed = false;  // GetLastError() was ERROR_ALREADY_EXISTS
};

// CreateMutexW with no security attributes, not initially owned. The simulated
// platform takes an exclusive lock on a file named after the mutex, so two real
// processes exclude each other.
[[nodiscard]] std::expected<NamedMutex, OsError> create_named_mutex(std::string_view name);

}  // namespace zarn::platform
