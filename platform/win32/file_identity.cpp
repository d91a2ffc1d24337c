// Path identity on Windows: file attributes and the final path of an opened handle.
#include "platform/api/file_identity.hpp"

#include <windows.h>

#include <string>

namespace zarn::platform {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::unexpected<OsError> last_error() {
  return std::unexpected(OsError{static_cast<std::uint32_t>(::GetLastError())});
}

}  // namespace

bool is_regular_file(const std::filesystem::path& path) {
  // GetFileAttributesW describes a link itself; opening the path follows it.
  const HANDLE handle = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL ok = ::GetFileInformationByHandle(handle, &info);
  ::CloseHandle(handle);
  return ok != 0 && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::expected<std::filesystem::path, OsError> final_path(const std::filesystem::path& path) {
  // FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened too.
  const HANDLE handle = ::CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetFinalPathNameByHandleW(
        handle, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
    if (length == 0) {
      const auto error = last_error();
      ::CloseHandle(handle);
      return error;
    }
    if (length < buffer.size()) {
      buffer.resize(length);
      break;
    }
    buffer.resize(length);  // the size needed, terminator included
  }
  ::CloseHandle(handle);
  return std::filesystem::path(buffer);
}

}  // namespace zarn::platform
