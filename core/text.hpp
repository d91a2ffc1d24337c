#pragma once

#include <concepts>
#include <cstddef>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::core {

bool is_valid_utf8(std::string_view bytes);
// UTF-8 with every invalid sequence replaced by U+FFFD (the same rules as the
// WHATWG decoder: one replacement per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);

// UTF-16 to UTF-8: none when the text holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);
// UTF-16 to UTF-8 with unpaired surrogates replaced by U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view text);
// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);

// Unicode White_Space at either end removed.
std::string_view trim(std::string_view text);
// Split at every run of Unicode white space, drop empty pieces, join with one blank.
std::string normalize_whitespace(std::string_view text);
// The code point of the C1 control character (U+0080..U+009F, encoded C2 80..C2 9F)
// that starts at byte `i`, if one does.
std::optional<unsigned char> c1_control_at(std::string_view text, std::size_t i);
// The code point of the LINE SEPARATOR or PARAGRAPH SEPARATOR (U+2028, U+2029, encoded
// E2 80 A8 and E2 80 A9) that starts at byte `i`, if one does. Its encoding is 3 bytes
// long. Some viewers break lines there.
std::optional<char32_t> line_separator_at(std::string_view text, std::size_t i);

// ASCII letters in lower case, every other byte unchanged.
std::string ascii_lower(std::string_view text);
// Whether two texts are equal once their ASCII letters are in lower case.
bool ascii_equals_ignoring_case(std::string_view a, std::string_view b);

// Why a decimal number was refused: the text is empty; a byte other than an ASCII digit
// follows the optional "+" (a lone "+" included); or the value does not fit.
enum class DecimalFault { Empty, InvalidDigit, TooLarge };

// An unsigned decimal number: an optional leading "+", then one or more ASCII digits and
// nothing else (no "-", no white space). Digits are read left to right and the first
// fault decides: "70000x" does not fit a 16-bit number before its "x" is seen.
template <class T>
requires std::unsigned_integral<T> &&(!std::same_as<T, bool>)
    [[nodiscard]] constexpr std::expected<T, DecimalFault> parse_decimal_or_fault(
        std::string_view text) {
  if (text.empty()) return std::unexpected(DecimalFault::Empty);
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(DecimalFault::InvalidDigit);
  T value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(DecimalFault::InvalidDigit);
    const auto digit = static_cast<T>(c - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / 10) {
      return std::unexpected(DecimalFault::TooLarge);
    }
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

// The same number, or none on any fault.
template <class T>
requires std::unsigned_integral<T> &&
    (!std::same_as<T, bool>)constexpr std::optional<T> parse_decimal(std::string_view text) {
  const auto parsed = parse_decimal_or_fault<T>(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// --- Building blocks for other decoders and encoders ---

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// One decoding step at `index` (which must be < bytes.size()). A valid sequence gives
// its code point and length. An invalid one gives U+FFFD and the length of its maximal
// invalid subpart (at least 1): a lead byte that starts no sequence is 1 byte, a
// sequence cut short by a byte that cannot continue it (or by the end of the text)
// spans the bytes before that byte.
struct Utf8Step {
  char32_t code_point;
  std::size_t length;
  bool valid;
};
Utf8Step decode_utf8_at(std::string_view bytes, std::size_t index);

// Appends the UTF-8 form of a Unicode scalar value; a surrogate or a value beyond
// U+10FFFF is appended as U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t code_point);
// Whether the code point is a control character (general category Cc: U+0000..U+001F,
// U+007F, U+0080..U+009F).
bool is_control(char32_t code_point);
// Whether the code point is an invisible format character (general category Cf, Unicode
// 15.1): the soft hyphen, zero-width space and joiners, the bidirectional marks,
// embeddings, overrides and isolates, the word joiner, U+FEFF, the tag characters, ...
bool is_format(char32_t code_point);

}  // namespace zarn::core
