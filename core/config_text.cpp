/*
 * Parses configuration text. Lists are split at commas, trimmed, and optionally lowercased.
 * REG_MULTI_SZ bytes are decoded from UTF-16LE into UTF-8 strings. Port numbers have parser faults
 * mapped to fixed messages.
 */
#include "core/config_text.hpp"

#include "core/byte_order.hpp"
#include "core/text.hpp"

namespace zarn::core {

std::vector<std::string> split_trimmed_list(std::string_view text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  // The bound is <= so the piece after the last comma is still visited. An empty text yields one
  // empty piece, which is then dropped, giving an empty list.
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const auto end = comma == std::string_view::npos ? text.size() : comma;
    const auto item = trim(text.substr(start, end - start));
    // The emptiness test runs after trimming, so items of only white space are dropped too.
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

std::vector<std::string> split_lowercase_list(std::string_view text) {
  auto items = split_trimmed_list(text);
  for (auto& item : items) item = ascii_lower(item);
  return items;
}

std::vector<std::string> decode_multi_string(std::span<const std::uint8_t> data) {
  std::u16string units;
  units.reserve(data.size() / 2);
  // Only whole byte pairs become units, so an odd final byte is skipped.
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    units.push_back(static_cast<char16_t>(read_le16(data, i)));
  }
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  std::vector<std::string> strings;
  // Empty data, or data that is all NULs, returns no strings rather than one empty string.
  if (units.empty()) return strings;
  std::size_t start = 0;
  while (true) {
    const auto nul = units.find(u'\0', start);
    const auto end = nul == std::u16string::npos ? units.size() : nul;
    strings.push_back(utf16_to_utf8_lossy(std::u16string_view(units).substr(start, end - start)));
    if (nul == std::u16string::npos) break;
    start = nul + 1;
  }
  return strings;
}

// Parser faults are mapped to fixed texts. TooLarge breaks out of the switch into the final
// return.
std::expected<std::uint16_t, std::string> parse_u16_decimal(std::string_view text) {
  const auto parsed = parse_decimal_or_fault<std::uint16_t>(text);
  if (parsed) return *parsed;
  switch (parsed.error()) {
    case DecimalFault::Empty:
      return std::unexpected("cannot parse integer from empty string");
    case DecimalFault::InvalidDigit:
      return std::unexpected("invalid digit found in string");
    case DecimalFault::TooLarge:
      break;
  }
  return std::unexpected("number too large to fit in target type");
}

}  // namespace zarn::core
