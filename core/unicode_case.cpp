#include "core/unicode_case.hpp"

#include "core/text.hpp"

namespace zarn::core {
namespace {

bool in(char32_t c, char32_t first, char32_t last) {
  return c >= first && c <= last;
}

// In ranges where capitals and small letters alternate, the capital is the code point of the
// given parity and its small letter follows it.
bool is_even(char32_t c) {
  return c % 2 == 0;
}

// The lower-case form of one code point when it is a single code point (U+0130 is handled by
// the caller). Outside the ranges `unicode_lower` lists, the code point itself.
char32_t lower_code_point(char32_t c) {
  if (c < 0x80) return in(c, U'A', U'Z') ? c + 0x20 : c;

  // Latin-1 Supplement: U+00D7 is the multiplication sign.
  if (in(c, 0x00C0, 0x00DE) && c != 0x00D7) return c + 0x20;

  // Latin Extended-A. U+0138, U+0149 and U+017F are small letters without capitals.
  if (in(c, 0x0100, 0x012F) || in(c, 0x0132, 0x0137) || in(c, 0x014A, 0x0177)) {
    return is_even(c) ? c + 1 : c;
  }
  if (in(c, 0x0139, 0x0148) || in(c, 0x0179, 0x017E)) return is_even(c) ? c : c + 1;
  if (c == 0x0178) return 0x00FF;

  // Greek and Coptic.
  if (in(c, 0x0370, 0x03FF)) {
    switch (c) {
      case 0x0370:
      case 0x0372:
      case 0x0376:
        return c + 1;
      case 0x037F:
        return 0x03F3;
      case 0x0386:
        return 0x03AC;
      case 0x0388:
      case 0x0389:
      case 0x038A:
        return c + 0x25;
      case 0x038C:
        return 0x03CC;
      case 0x038E:
      case 0x038F:
        return c + 0x3F;
      case 0x03CF:
        return 0x03D7;
      case 0x03F4:
        return 0x03B8;
      case 0x03F7:
      case 0x03FA:
        return c + 1;
      case 0x03F9:
        return 0x03F2;
      case 0x03FD:
      case 0x03FE:
      case 0x03FF:
        return c - 0x82;
      default:
        break;
    }
    // U+03A2 is unassigned.
    if (in(c, 0x0391, 0x03AB) && c != 0x03A2) return c + 0x20;
    if (in(c, 0x03D8, 0x03EF)) return is_even(c) ? c + 1 : c;
    return c;
  }

  // Cyrillic and Cyrillic Supplement.
  if (in(c, 0x0400, 0x040F)) return c + 0x50;
  if (in(c, 0x0410, 0x042F)) return c + 0x20;
  if (in(c, 0x0460, 0x0481) || in(c, 0x048A, 0x04BF) || in(c, 0x04D0, 0x04FF) ||
      in(c, 0x0500, 0x052F)) {
    return is_even(c) ? c + 1 : c;
  }
  if (c == 0x04C0) return 0x04CF;
  if (in(c, 0x04C1, 0x04CE)) return is_even(c) ? c : c + 1;

  // Armenian.
  if (in(c, 0x0531, 0x0556)) return c + 0x30;

  // Latin Extended Additional: U+1E96..U+1E9D and U+1E9F are small letters; capital sharp s
  // becomes the Latin-1 sharp s.
  if (in(c, 0x1E00, 0x1E95) || in(c, 0x1EA0, 0x1EFF)) return is_even(c) ? c + 1 : c;
  if (c == 0x1E9E) return 0x00DF;

  // Letterlike signs that are capitals of ordinary letters.
  if (c == 0x2126) return 0x03C9;  // OHM SIGN
  if (c == 0x212A) return U'k';    // KELVIN SIGN
  if (c == 0x212B) return 0x00E5;  // ANGSTROM SIGN

  // Fullwidth Latin capitals.
  if (in(c, 0xFF21, 0xFF3A)) return c + 0x20;

  return c;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Step step = decode_utf8_at(text, i);
    if (!step.valid) {
      out.append(text.substr(i, step.length));
    } else if (step.code_point == 0x0130) {
      // LATIN CAPITAL LETTER I WITH DOT ABOVE has a two code point lower case.
      out.push_back('i');
      append_utf8(out, 0x0307);
    } else {
      append_utf8(out, lower_code_point(step.code_point));
    }
    i += step.length;
  }
  return out;
}

}  // namespace zarn::core
