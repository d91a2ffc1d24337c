/*
 * Turns a system error code into its message text from the system table, trimmed of trailing white
 * space and converted from UTF-16, or a fixed text when the system has none.
 */
#include "platform/api/os_error.hpp"

#include <windows.h>

#include <cwctype>
#include <string>

#include "platform/win32/wide.hpp"

namespace zarn::platform {

std::string os_error_message(std::uint32_t code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  // The buffer was allocated by the call itself, so LocalFree releases it on both paths.
  if (length == 0 || buffer == nullptr) {
    if (buffer != nullptr) ::LocalFree(buffer);
    return "Unknown error";
  }
  std::wstring text(buffer, length);
  ::LocalFree(buffer);
  // Messages end with a line break; any trailing white space goes.
  while (!text.empty() && std::iswspace(static_cast<wint_t>(text.back()))) text.pop_back();
  return win32::from_wide_lossy(text);
}

}  // namespace zarn::platform
