#include "core/text.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace zarn::core {
namespace {

bool is_continuation(unsigned char byte, unsigned char low = 0x80, unsigned char high = 0xBF) {
  return byte >= low && byte <= high;
}

bool is_high_surrogate(char32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(char32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Walks UTF-16 code units, handing each scalar value (or U+FFFD for an unpaired
// surrogate, with `valid` false) to `sink`.
template <class Sink>
void for_each_utf16(std::u16string_view text, Sink&& sink) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t unit = text[i];
    if (is_high_surrogate(unit)) {
      if (i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
        const char32_t low = text[i + 1];
        sink(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), true);
        ++i;
      } else {
        sink(kReplacementCharacter, false);
      }
    } else if (is_low_surrogate(unit)) {
      sink(kReplacementCharacter, false);
    } else {
      sink(unit, true);
    }
  }
}

// Length of the white space character that ends just before `end`, or 0.
std::size_t white_space_before(std::string_view text, std::size_t end) {
  // A UTF-8 sequence is at most 4 bytes; look for a lead byte among the last ones.
  for (std::size_t length = 1; length <= 4 && length <= end; ++length) {
    const std::size_t start = end - length;
    if (is_continuation(static_cast<unsigned char>(text[start]))) continue;
    const Utf8Step step = decode_utf8_at(text, start);
    if (step.valid && step.length == length && is_white_space(step.code_point)) return length;
    return 0;
  }
  return 0;
}

}  // namespace

Utf8Step decode_utf8_at(std::string_view bytes, std::size_t index) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = at(index);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t needed = 0;           // continuation bytes after the lead
  unsigned char second_low = 0x80;  // the allowed range of the first continuation byte
  unsigned char second_high = 0xBF;
  char32_t code_point = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    code_point = lead & 0x0F;
    if (lead == 0xE0) second_low = 0xA0;   // no overlong forms
    if (lead == 0xED) second_high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    code_point = lead & 0x07;
    if (lead == 0xF0) second_low = 0x90;   // no overlong forms
    if (lead == 0xF4) second_high = 0x8F;  // nothing beyond U+10FFFF
  } else {
    return {kReplacementCharacter, 1, false};
  }

  for (std::size_t k = 1; k <= needed; ++k) {
    const std::size_t i = index + k;
    const bool ok = i < bytes.size() && (k == 1 ? is_continuation(at(i), second_low, second_high)
                                                : is_continuation(at(i)));
    if (!ok) return {kReplacementCharacter, k, false};
    code_point = (code_point << 6) | (at(i) & 0x3F);
  }
  return {code_point, needed + 1, true};
}

void append_utf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementCharacter;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool is_control(char32_t cp) {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

bool is_format(char32_t cp) {
  struct Range {
    char32_t first;
    char32_t last;
  };
  // General category Cf of Unicode 15.1, in ascending order.
  static constexpr Range kFormat[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  const Range* const end = std::end(kFormat);
  const Range* const range = std::lower_bound(
      std::begin(kFormat), end, cp, [](const Range& r, char32_t value) { return r.last < value; });
  return range != end && range->first <= cp;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Step step = decode_utf8_at(bytes, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Step step = decode_utf8_at(bytes, i);
    if (step.valid) {
      out.append(bytes.substr(i, step.length));
    } else {
      append_utf8(out, kReplacementCharacter);
    }
    i += step.length;
  }
  return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  bool ok = true;
  for_each_utf16(text, [&](char32_t cp, bool valid) {
    ok = ok && valid;
    append_utf8(out, cp);
  });
  if (!ok) return std::nullopt;
  return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_utf16(text, [&](char32_t cp, bool) { append_utf8(out, cp); });
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8_at(text, i);
    const char32_t cp = step.code_point;
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += step.length;
  }
  return out;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Step step = decode_utf8_at(text, begin);
    if (!step.valid || !is_white_space(step.code_point)) break;
    begin += step.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t length = white_space_before(text, end);
    if (length == 0) break;
    end -= length;
  }
  return text.substr(begin, end - begin);
}

std::string normalize_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_blank = false;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8_at(text, i);
    if (step.valid && is_white_space(step.code_point)) {
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out.push_back(' ');
      pending_blank = false;
      out.append(text.substr(i, step.length));
    }
    i += step.length;
  }
  return out;
}

namespace {

char ascii_lower_char(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower_char(c);
  return out;
}

bool ascii_equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  }
  return true;
}

std::optional<unsigned char> c1_control_at(std::string_view text, std::size_t i) {
  if (i + 1 >= text.size() || static_cast<unsigned char>(text[i]) != 0xc2) return std::nullopt;
  const auto next = static_cast<unsigned char>(text[i + 1]);
  if (next < 0x80 || next > 0x9f) return std::nullopt;
  return next;
}

std::optional<char32_t> line_separator_at(std::string_view text, std::size_t i) {
  if (i + 2 >= text.size() || text[i] != '\xe2' || text[i + 1] != '\x80') return std::nullopt;
  if (text[i + 2] == '\xa8') return U'\u2028';
  if (text[i + 2] == '\xa9') return U'\u2029';
  return std::nullopt;
}

}  // namespace zarn::core
