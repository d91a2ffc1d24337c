#pragma once

// The text forms that configured values arrive in, taken apart without any I/O:
// comma-separated lists (environment variables, packaged defaults), the raw bytes of a
// REG_MULTI_SZ registry value, and decimal port numbers.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::core {

// Split at ",", trim every item (Unicode white space), drop empty items.
std::vector<std::string> split_trimmed_list(std::string_view text);
// The same with ASCII letters in lower case.
std::vector<std::string> split_lowercase_list(std::string_view text);

// The strings of a REG_MULTI_SZ value's raw bytes: UTF-16LE decoded with invalid
// sequences replaced, trailing NULs removed, split at each NUL. An odd last byte is
// ignored.
std::vector<std::string> decode_multi_string(std::span<const std::uint8_t> data);

// A decimal unsigned 16-bit number with an optional leading "+"; the error is the
// number parser's text ("cannot parse integer from empty string", "invalid digit
// found in string", "number too large to fit in target type").
[[nodiscard]] std::expected<std::uint16_t, std::string> parse_u16_decimal(std::string_view text);

}  // namespace zarn::core
