#pragma once

// Lower-casing of UTF-8 text beyond ASCII, for names compared without regard to case.

#include <string>
#include <string_view>

namespace zarn::core {

// UTF-8 text in lower case, code point by code point, with the full (not only the simple)
// mappings where they differ. Covered: ASCII, Latin-1 Supplement, Latin Extended-A (U+0130
// becomes "i" followed by U+0307), Latin Extended Additional, Greek and Coptic, Cyrillic,
// Cyrillic Supplement, Armenian, the Ohm, Kelvin and Angstrom signs, and fullwidth Latin
// capitals. Everything else, Latin Extended-B included, is kept as it is, and so is capital
// sigma's context: it always becomes U+03C3, never final sigma U+03C2. Bytes that are not valid
// UTF-8 are copied unchanged.
std::string unicode_lower(std::string_view text);

}  // namespace zarn::core
