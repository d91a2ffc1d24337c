#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/api/os_error.hpp"

namespace zarn::platform {

enum class RegistryHive : std::uint8_t { LocalMachine, CurrentUser };

inline constexpr std::uint32_t kKeyRead = 0x20019;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;

// A value as RegQueryValueExW returned it: its type and raw bytes.
struct RegistryValue {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
};

// An open registry key (RegOpenKeyExW); closed when released.
class RegistryKey {
 public:
  // Key paths and value names are UTF-8 ("Software\\Zarn\\Tavrel").
  [[nodiscard]] static std::expected<RegistryKey, OsError> open(RegistryHive hive,
                                                                std::string_view path,
                                                                std::uint32_t access);
  [[nodiscard]] std::expected<RegistryValue, OsError> query(std::string_view value_name) const;

  struct Impl;
  explicit RegistryKey(std::unique_ptr<Impl> impl);
  RegistryKey(RegistryKey&&) noexcept;
  RegistryKey& operator=(RegistryKey&&) noexcept;
  ~RegistryKey();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::platform
