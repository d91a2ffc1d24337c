/*
 * Reads and writes UUID text, and builds version-4 UUIDs from random bytes the caller supplies.
 * Uuid::parse picks a form by length and prefix, then passes the 32 or 36 core characters to
 * parse_digits. parse_digits packs each pair of hex digits into one byte and reports the first bad
 * character with its position. to_string writes the bytes back in lower-case hyphenated form, so
 * parsing and then printing normalises both case and form.
 */
#include "core/uuid.hpp"

#include <fmt/format.h>

namespace zarn::core {
namespace {

constexpr std::size_t kHyphenatedLength = 36;
constexpr std::size_t kSimpleLength = 32;
constexpr std::string_view kUrnPrefix = "urn:uuid:";

// Gives the value 0 to 15 of one hex digit in either case, or -1 for any other character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Printable ASCII is quoted as itself. Any other byte, including each byte of a multibyte UTF-8
// character, is shown as hex, so the error text stays printable.
std::string describe_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7F) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02x}", byte);
}

// Reads 32 hex digits; `hyphenated` requires hyphens after digit groups 8, 4, 4, 4.
[[nodiscard]] Result<Uuid> parse_digits(std::string_view text, bool hyphenated) {
  Uuid::Bytes bytes{};
  // digit counts hex digits only and skips hyphens, so it ends at 32 in both forms and indexes
  // bytes[digit / 2].
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Indexes 8, 13, 18 and 23 are the hyphens of the 8-4-4-4-12 layout, and any other character
    // there fails.
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') {
        return fail(fmt::format("expected '-' at position {}, found {}", i, describe_char(c)),
                    ErrorKind::InvalidInput);
      }
      continue;
    }
    const int value = hex_value(c);
    if (value < 0) {
      return fail(fmt::format("invalid character {} at position {}, expected a hexadecimal digit",
                              describe_char(c), i),
                  ErrorKind::InvalidInput);
    }
    // Each new digit shifts the byte left one nibble: for "a3" the byte goes 0x0a, then 0xa3. The
    // length checks in parse admit exactly 32 digits, so digit / 2 stays below 16.
    bytes[digit / 2] = static_cast<std::uint8_t>(bytes[digit / 2] << 4 | value);
    ++digit;
  }
  return Uuid(bytes);
}

}  // namespace

Uuid Uuid::v4_from_random(std::span<const std::byte, 16> random) {
  Bytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(random[i]);
  // The low nibble of byte 6 is kept under the new high nibble 4. The 0x3F mask and 0x80 make the
  // top two bits of byte 8 equal 10, leaving 6 bits of each byte from the input.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return Uuid(bytes);
}

Result<Uuid> Uuid::parse(std::string_view text) {
  // The 32-digit form has no hyphens. The braced and URN forms are unwrapped to their 36-character
  // core and checked as hyphenated, so 32 bare digits in braces (34 characters) fail on length.
  if (text.size() == kSimpleLength) return parse_digits(text, false);
  if (text.size() == kHyphenatedLength) return parse_digits(text, true);
  if (text.size() == kHyphenatedLength + 2 && text.front() == '{' && text.back() == '}') {
    return parse_digits(text.substr(1, kHyphenatedLength), true);
  }
  // The prefix is matched case-sensitively, so "URN:UUID:" fails.
  if (text.size() == kUrnPrefix.size() + kHyphenatedLength && text.starts_with(kUrnPrefix)) {
    return parse_digits(text.substr(kUrnPrefix.size()), true);
  }
  return fail(fmt::format("invalid UUID length {}: expected 32 hexadecimal digits, or 36 "
                          "characters (optionally in braces or after \"urn:uuid:\")",
                          text.size()),
              ErrorKind::InvalidInput);
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(kHyphenatedLength);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // A hyphen goes before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 digit groups and 36
    // characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes_[i] >> 4]);
    out.push_back(kHex[bytes_[i] & 0x0F]);
  }
  return out;
}

}  // namespace zarn::core
