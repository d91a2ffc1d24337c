#pragma once

// The sources that configured lists and the local port come from: environment
// variables, multi-string values under the machine-wide key, and list splitting.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/api/os_error.hpp"

namespace zarn::host {

inline constexpr std::string_view kTavrelRegistryKey = "Software\\Zarn\\Tavrel";

// Split at ",", trim every item (Unicode white space), drop empty items.
std::vector<std::string> split_trimmed_list(std::string_view text);
// The same with ASCII letters in lower case.
std::vector<std::string> split_lowercase_list(std::string_view text);

// Why a multi-string value could not be read: the key could not be opened, or the
// value is missing, unreadable or of another type (`error` then says which).
struct RegistryReadFailure {
  bool key_missing = false;
  core::Error error;
};

// Reads a REG_MULTI_SZ value under HKLM\Software\Zarn\Tavrel: UTF-16 decoded with
// invalid sequences replaced, trailing NULs removed, split at each NUL. A value of
// another type fails with the OS error 222.
std::expected<std::vector<std::string>, RegistryReadFailure> read_tavrel_multi_string(
    std::string_view value_name);

// Decodes the raw bytes of a REG_MULTI_SZ value.
std::vector<std::string> decode_multi_string(const std::vector<std::uint8_t>& data);

// A decimal unsigned 16-bit number with an optional leading "+"; the error is the
// number parser's text ("cannot parse integer from empty string", "invalid digit
// found in string", "number too large to fit in target type").
std::expected<std::uint16_t, std::string> parse_u16_decimal(std::string_view text);

inline constexpr std::uint16_t kDefaultLocalPort = 17373;

// The daemon's local port: ZARN_TAVREL_LOCAL_PORT, or 17373 when unset or not Unicode.
core::Result<std::uint16_t> local_port_override();

}  // namespace zarn::host
