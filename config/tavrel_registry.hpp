#pragma once

// Reading the machine-wide configuration values under HKLM\Software\Zarn\Tavrel.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zarn::host {

inline constexpr std::string_view kTavrelRegistryKey = "Software\\Zarn\\Tavrel";

// Why a multi-string value could not be read: the key could not be opened, or the
// value is missing, unreadable or of another type (`error` then says which).
struct RegistryReadFailure {
  bool key_missing = false;
  core::Error error;
};

// Reads a REG_MULTI_SZ value under HKLM\Software\Zarn\Tavrel, decoded by
// core::decode_multi_string. A value of another type fails with the OS error 222.
[[nodiscard]] std::expected<std::vector<std::string>, RegistryReadFailure> read_tavrel_multi_string(
    std::string_view value_name);

}  // namespace zarn::host
