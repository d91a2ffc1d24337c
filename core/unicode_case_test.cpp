#include "core/unicode_case.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace zarn::core {
namespace {

TEST(UnicodeLowerTest, LowersCoveredScriptsAndKeepsEverythingElse) {
  struct Case {
    std::string_view what;
    std::string_view text;
    std::string_view lower;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"ascii", "AZaz09@[`{ .EXE", "azaz09@[`{ .exe"},
      // A with grave, O with diaeresis, thorn; the multiplication sign and sharp s stay.
      {"latin-1", "\xC3\x80\xC3\x96\xC3\x9E\xC3\x97\xC3\x9F",
       "\xC3\xA0\xC3\xB6\xC3\xBE\xC3\x97\xC3\x9F"},
      // L with stroke, N with caron, Y with diaeresis (to U+00FF), Z with caron; dotless i stays.
      {"latin extended-a", "\xC5\x81\xC5\x87\xC5\xB8\xC5\xBD\xC4\xB1",
       "\xC5\x82\xC5\x88\xC3\xBF\xC5\xBE\xC4\xB1"},
      {"capital I with dot above becomes two code points", "\xC4\xB0X", "i\xCC\x87x"},
      // Capital sigma, alpha with tonos, omega with tonos, theta symbol.
      {"greek", "\xCE\xA3\xCE\x86\xCE\x8F\xCF\xB4", "\xCF\x83\xCE\xAC\xCF\x8E\xCE\xB8"},
      {"final sigma is not applied", "\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x83"},
      // Io, Ya, palochka, Komi De.
      {"cyrillic", "\xD0\x81\xD0\xAF\xD3\x80\xD4\x80", "\xD1\x91\xD1\x8F\xD3\x8F\xD4\x81"},
      {"armenian", "\xD4\xB1", "\xD5\xA1"},
      {"capital sharp s", "\xE1\xBA\x9E", "\xC3\x9F"},
      {"kelvin sign", "\xE2\x84\xAA", "k"},
      {"fullwidth", "\xEF\xBC\xA1", "\xEF\xBD\x81"},
      // B with hook (Latin Extended-B) and a CJK ideograph are outside the covered ranges.
      {"uncovered", "\xC6\x81\xE4\xB8\xAD", "\xC6\x81\xE4\xB8\xAD"},
      {"invalid bytes are kept",
       "\xFF"
       "A\xC3",
       "\xFF"
       "a\xC3"},
      {"a cut-short sequence is kept",
       "\xE2\x82"
       "B\xC3\xA9",
       "\xE2\x82"
       "b\xC3\xA9"},
      {"an encoded surrogate is kept", "\xED\xA0\x80Q", "\xED\xA0\x80q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(unicode_lower(c.text), c.lower);
  }
}

}  // namespace
}  // namespace zarn::core
