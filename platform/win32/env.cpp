#include "platform/api/env.hpp"

#include <windows.h>

#include <string>
#include <vector>

#include "platform/win32/wide.hpp"

namespace zarn::platform {

std::optional<core::OsString> read_env_var(std::string_view name) {
  const std::wstring wide_name = win32::to_wide(name);
  std::vector<wchar_t> buffer(256);
  std::wstring value;
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), buffer.data(),
                                                   static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      // 0 is both "unset" and "set to the empty text"; the last error tells them apart.
      if (::GetLastError() != ERROR_SUCCESS) return std::nullopt;
      break;
    }
    if (length < buffer.size()) {
      value.assign(buffer.data(), length);
      break;
    }
    buffer.resize(length);  // the size needed, its NUL included; the value may grow meanwhile
  }
  core::OsString out;
  out.utf8 = win32::from_wide(value);
  out.lossy = win32::from_wide_lossy(value);
  out.path = std::filesystem::path(value);
  return out;
}

}  // namespace zarn::platform
