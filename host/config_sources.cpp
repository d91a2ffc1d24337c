/*
 * Turns configured text into lists and numbers. Comma lists are split and trimmed, REG_MULTI_SZ
 * registry bytes are decoded from little-endian UTF-16 into UTF-8 strings, and the local port is
 * read from an environment variable. Failures are returned as values, not thrown.
 * read_tavrel_multi_string tells a missing key apart from a bad value through
 * RegistryReadFailure::key_missing.
 */
#include "host/config_sources.hpp"

#include "core/text.hpp"
#include "platform/api/env.hpp"
#include "platform/api/registry.hpp"

namespace zarn::host {

std::vector<std::string> split_trimmed_list(std::string_view text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  // The condition admits start == size, so text ending in a comma yields a last, empty, item that
  // is then dropped. For example, " a , ,b," gives {"a", "b"}, and empty text gives an empty list.
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const auto end = comma == std::string_view::npos ? text.size() : comma;
    const auto item = core::trim(text.substr(start, end - start));
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

std::vector<std::string> split_lowercase_list(std::string_view text) {
  auto items = split_trimmed_list(text);
  for (auto& item : items) item = core::ascii_lower(item);
  return items;
}

std::vector<std::string> decode_multi_string(const std::vector<std::uint8_t>& data) {
  std::u16string units;
  units.reserve(data.size() / 2);
  // Byte pairs form little-endian UTF-16 units, so 0x41 0x00 gives u'A'. An odd trailing byte is
  // ignored.
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  std::vector<std::string> strings;
  if (units.empty()) return strings;
  std::size_t start = 0;
  while (true) {
    const auto nul = units.find(u'\0', start);
    const auto end = nul == std::u16string::npos ? units.size() : nul;
    strings.push_back(
        core::utf16_to_utf8_lossy(std::u16string_view(units).substr(start, end - start)));
    if (nul == std::u16string::npos) break;
    start = nul + 1;
  }
  return strings;
}

std::expected<std::vector<std::string>, RegistryReadFailure> read_tavrel_multi_string(
    std::string_view value_name) {
  using platform::RegistryKey;
  auto key = RegistryKey::open(platform::RegistryHive::LocalMachine, kTavrelRegistryKey,
                               platform::kKeyRead);
  // key_missing is true only when the key itself cannot be opened; a missing or unreadable value
  // leaves it false.
  if (!key) return std::unexpected(RegistryReadFailure{true, platform::to_error(key.error())});
  auto value = key->query(value_name);
  if (!value) return std::unexpected(RegistryReadFailure{false, platform::to_error(value.error())});
  // A value of any other type fails with kErrorBadFileType instead of being decoded.
  if (value->type != platform::kRegMultiSz) {
    return std::unexpected(
        RegistryReadFailure{false, platform::to_error({platform::kErrorBadFileType})});
  }
  return decode_multi_string(value->data);
}

std::expected<std::uint16_t, std::string> parse_u16_decimal(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text;
  // One leading '+' is allowed, so "+" alone and "++1" fail as an invalid digit.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  // Digits are taken left to right and the first fault decides, as the parser does.
  std::uint32_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Overflow is checked after each digit, so value is at most 65535 * 10 + 9 = 655359 before the
    // check and the uint32_t cannot wrap. "70000" fails at its fifth digit, while "7x0000000"
    // reports the invalid digit first.
    if (value > 0xFFFF) return std::unexpected("number too large to fit in target type");
  }
  return static_cast<std::uint16_t>(value);
}

core::Result<std::uint16_t> local_port_override() {
  const auto value = platform::env_text("ZARN_TAVREL_LOCAL_PORT");
  // When env_text gives no value, the default port is used. A set but unparsable value fails with
  // InvalidInput and does not fall back. "0" parses and is returned as port 0.
  if (!value) return kDefaultLocalPort;
  auto port = parse_u16_decimal(*value);
  if (!port) return core::fail(port.error(), core::ErrorKind::InvalidInput);
  return *port;
}

}  // namespace zarn::host
