/*
 * Reads the logon SID of the current process's token as UTF-8 text and creates a named mutex,
 * reporting whether one of that name already existed. Errors carry Win32 codes, with a fixed code
 * when the SID text cannot be converted to UTF-8.
 */
#include "platform/api/session_mutex.hpp"

#include <windows.h>
// windows.h first: sddl.h needs its types.
#include <sddl.h>

#include <vector>

#include "core/text.hpp"

namespace zarn::platform {

namespace {

// Reported when the SID's text cannot be converted to UTF-8.
constexpr DWORD kNoUnicodeTranslation = 1113;

// Reads up to the first NUL, relying on wchar_t being 16 bits here.
std::u16string to_u16(const wchar_t* text) {
  return std::u16string(reinterpret_cast<const char16_t*>(text));
}

}  // namespace

std::expected<std::optional<std::string>, OsError> query_logon_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return std::unexpected(OsError{GetLastError()});
  }
  DWORD size = 0;
  GetTokenInformation(token, TokenLogonSid, nullptr, 0, &size);  // learns the size
  // 8-byte alignment for the TOKEN_GROUPS record.
  std::vector<std::uint64_t> buffer((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t) + 1);
  const BOOL ok =
      GetTokenInformation(token, TokenLogonSid, buffer.data(),
                          static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)), &size);
  // Taken before CloseHandle, which could change the last error.
  const DWORD query_error = ok ? 0 : GetLastError();
  CloseHandle(token);
  if (!ok) return std::unexpected(OsError{query_error});

  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
  // A token without a logon SID group yields a present but empty optional; otherwise only the
  // first group is used.
  if (groups->GroupCount == 0) return std::optional<std::string>{};

  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(groups->Groups[0].Sid, &text)) {
    return std::unexpected(OsError{GetLastError()});
  }
  auto utf8 = core::utf16_to_utf8(to_u16(text));
  LocalFree(text);
  if (!utf8) return std::unexpected(OsError{kNoUnicodeTranslation});
  return std::optional<std::string>(std::move(*utf8));
}

std::expected<NamedMutex, OsError> create_named_mutex(std::string_view name) {
  const auto wide = core::utf8_to_utf16(name);
  // The converted UTF-16 string is passed as the wide name; CreateMutexW sets ERROR_ALREADY_EXISTS
  // when the name was taken.
  HANDLE handle = CreateMutexW(nullptr, FALSE, reinterpret_cast<LPCWSTR>(wide.c_str()));
  if (handle == nullptr) return std::unexpected(OsError{GetLastError()});
  // The handle is deliberately never closed: the mutex lives as long as the process.
  return NamedMutex{GetLastError() == ERROR_ALREADY_EXISTS};
}

}  // namespace zarn::platform
