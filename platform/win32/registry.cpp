/*
 * Wraps an opened registry key in a handle type that closes it on destruction, and reads one
 * value's raw bytes and type. open picks a root and converts the UTF-8 path to UTF-16; query sizes
 * its buffer from a probe and grows it until a read fits.
 */
#include "platform/api/registry.hpp"
#include "platform/api/pimpl.hpp"

#include <windows.h>

#include <string>

#include "platform/win32/wide.hpp"

namespace zarn::platform {

struct RegistryKey::Impl {
  HKEY key = nullptr;
  ~Impl() {
    if (key != nullptr) ::RegCloseKey(key);
  }
};

ZARN_DEFINE_PLATFORM_HANDLE(RegistryKey);

std::expected<RegistryKey, OsError> RegistryKey::open(RegistryHive hive, std::string_view path,
                                                      std::uint32_t access) {
  // Any hive other than LocalMachine opens under HKEY_CURRENT_USER.
  const HKEY root = hive == RegistryHive::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  const std::wstring wide_path = win32::to_wide(path);
  HKEY key = nullptr;
  const LSTATUS status = ::RegOpenKeyExW(root, wide_path.c_str(), 0, access, &key);
  // The registry calls return their error instead of setting the last error, so the status itself
  // becomes the OsError.
  if (status != ERROR_SUCCESS) return std::unexpected(OsError{static_cast<std::uint32_t>(status)});
  auto impl = std::make_unique<Impl>();
  impl->key = key;
  return RegistryKey(std::move(impl));
}

std::expected<RegistryValue, OsError> RegistryKey::query(std::string_view value_name) const {
  const std::wstring wide_name = win32::to_wide(value_name);
  RegistryValue value;
  DWORD type = 0;
  DWORD size = 0;
  // Probe the size first; the value may grow between the calls, so retry on MORE_DATA.
  LSTATUS status =
      ::RegQueryValueExW(impl_->key, wide_name.c_str(), nullptr, &type, nullptr, &size);
  for (;;) {
    if (status != ERROR_SUCCESS)
      return std::unexpected(OsError{static_cast<std::uint32_t>(status)});
    // Never a null buffer: with one the call only reports the size, even when it changed.
    value.data.resize(size > 0 ? size : 1);
    DWORD got = static_cast<DWORD>(value.data.size());
    status =
        ::RegQueryValueExW(impl_->key, wide_name.c_str(), nullptr, &type, value.data.data(), &got);
    if (status == ERROR_MORE_DATA) {
      // A reported size no larger than the buffer still means too small, so it grows anyway: a
      // size of 10 reported back as 10 becomes 22.
      size = got > size ? got : size * 2 + 2;
      status = ERROR_SUCCESS;
      continue;
    }
    if (status != ERROR_SUCCESS)
      return std::unexpected(OsError{static_cast<std::uint32_t>(status)});
    // An empty value reads into the one-byte buffer with got 0, and the data ends empty.
    value.data.resize(got);
    value.type = type;
    return value;
  }
}

}  // namespace zarn::platform
