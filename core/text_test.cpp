/*
 * Table-driven GoogleTest checks for the text helpers in core/text.hpp: UTF-8 validation and lossy
 * repair, UTF-16 conversion both ways, trimming and collapsing Unicode white space, finding C1
 * controls and line separators at a byte offset, the Cc and Cf classes, ASCII case folding and
 * decimal parsing. Each test fills an array of cases and checks every row against one or two
 * functions. Failing rows print their input through PrintToString or SCOPED_TRACE. Tests share
 * only kFffd and need no call order.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

namespace zarn::core {
namespace {

// The UTF-8 bytes of U+FFFD; each lossy conversion emits one per replaced subpart, so expected
// strings are built by concatenating it.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(TextTest, Utf8ValidationAndLossyReplacement) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  // Literals such as "a\xFF" "b" are split so the hex escape stops at FF instead of swallowing the
  // b. "\xE0\x80\x80" gives three replacements because E0 needs A0..BF next: E0 is a one-byte
  // subpart and each 80 is a lone continuation byte. "\xF0\x9F\x98" is a valid prefix cut by the
  // end, so it gives only one.
  const Case cases[] = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"a\xFF"
       "b",
       false, "a" + kFffd + "b"},
      {"\x80", false, kFffd},                                      // lone continuation byte
      {"\xC0\x80", false, kFffd + kFffd},                          // overlong NUL
      {"\xE0\x80\x80", false, kFffd + kFffd + kFffd},              // overlong, E0 needs A0..BF next
      {"\xED\xA0\x80", false, kFffd + kFffd + kFffd},              // encoded surrogate
      {"\xF4\x90\x80\x80", false, kFffd + kFffd + kFffd + kFffd},  // beyond U+10FFFF
      {"\xF0\x9F\x98", false, kFffd},                              // cut short: one maximal subpart
      {"\xE2\x82"
       "A",
       false, kFffd + "A"},
      {"\xF5\x80", false, kFffd + kFffd},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << testing::PrintToString(c.bytes);
  }
}

TEST(TextTest, Utf16ToUtf8StrictAndLossy) {
  struct Case {
    std::u16string text;
    std::optional<std::string> strict;
    std::string lossy;
  };
  // Strict conversion gives none for any unpaired unit, while lossy replaces just that unit: a
  // high surrogate before 'x' yields FFFD then 'x' and does not consume the 'x'. A low unit
  // followed by a high one counts as two unpaired units.
  const Case cases[] = {
      {u"", "", ""},
      {u"A\u00E9\u20AC", "A\xC3\xA9\xE2\x82\xAC", "A\xC3\xA9\xE2\x82\xAC"},
      {u"\U0001F600", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {std::u16string{u'a', char16_t(0xD800)}, std::nullopt, "a" + kFffd},  // high at end
      {std::u16string{char16_t(0xDC00), u'b'}, std::nullopt, kFffd + "b"},  // lone low
      {std::u16string{char16_t(0xDC00), char16_t(0xD800)}, std::nullopt,
       kFffd + kFffd},  // reversed
      {std::u16string{char16_t(0xD800), u'x'}, std::nullopt, kFffd + "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf16_to_utf8(c.text), c.strict);
    EXPECT_EQ(utf16_to_utf8_lossy(c.text), c.lossy);
  }
}

TEST(TextTest, Utf8ToUtf16) {
  // U+1F600 needs the surrogate pair D83D DE00; 'A' and U+00E9 stay single units.
  EXPECT_EQ(utf8_to_utf16("A\xC3\xA9\xF0\x9F\x98\x80"),
            (std::u16string{u'A', 0xE9, 0xD83D, 0xDE00}));
  // The stray FF and the C3 cut short by the end each become one U+FFFD.
  EXPECT_EQ(utf8_to_utf16("a\xFF\xC3"), (std::u16string{u'a', 0xFFFD, 0xFFFD}));
  // A round trip through UTF-16 keeps every scalar value.
  const std::string text = "x\xF4\x8F\xBF\xBF\xEE\x80\x80\x7F";
  // U+10FFFF (a surrogate pair in UTF-16), private-use U+E000 and DEL come back as the same bytes,
  // so the optional compares equal only when it holds a value.
  EXPECT_EQ(utf16_to_utf8(utf8_to_utf16(text)), text);
}

TEST(TextTest, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  // Trimming stops at the first code point that lacks White_Space: an invalid byte, a bare A0
  // (NBSP only as C2 A0), the zero-width space or the BOM.
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0name\xE3\x80\x80", "name"},                    // NO-BREAK SPACE, IDEOGRAPHIC SPACE
      {"\xC2\x85\xE2\x80\xA8x\xE2\x80\xA9\xE2\x80\x8A", "x"},  // NEL, LS, PS, HAIR SPACE
      {"\xE1\x9A\x80x\xE2\x80\xAF\xE2\x81\x9F", "x"},          // OGHAM, NNBSP, MMSP
      {"\xE2\x80\x8Bx\xE2\x80\x8B",
       "\xE2\x80\x8Bx\xE2\x80\x8B"},       // ZERO WIDTH SPACE is not white space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},  // neither is the BOM
      {" \xFF ", "\xFF"},                  // invalid bytes stay
      {" \xA0", "\xA0"},                   // a bare continuation byte is not NBSP
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim(c.text), c.trimmed) << testing::PrintToString(c.text);
  }
}

TEST(TextTest, NormalizeWhitespace) {
  EXPECT_EQ(normalize_whitespace(""), "");
  // Text made only of white space, ideographic space included, gives an empty string, not a single
  // blank.
  EXPECT_EQ(normalize_whitespace(" \t \xE3\x80\x80 "), "");
  // Runs of tabs, newlines and NBSP each become one ASCII blank; leading and trailing runs vanish.
  EXPECT_EQ(normalize_whitespace("  Realtek\t\tHD \n Audio\xC2\xA0(R)  "), "Realtek HD Audio (R)");
  EXPECT_EQ(normalize_whitespace("one"), "one");
}

// The characters the log escapes although they are valid UTF-8: found only where
// their whole encoding starts at the given byte.
TEST(TextTest, C1ControlsAndLineSeparatorsAreFoundWhereTheyStart) {
  struct Case {
    std::string text;
    std::size_t at;
    std::optional<unsigned char> c1;
    std::optional<char32_t> separator;
  };
  // The offset must name the lead byte, so "\xC2\x85" at offset 1 finds nothing. Offset 0 in empty
  // text is accepted and finds nothing. E2 80 A7, E2 80 AA and E2 81 A8 differ from a separator in
  // one byte, so all three bytes must match.
  const Case cases[] = {
      {"\xC2\x80", 0, 0x80, std::nullopt},
      {"a\xC2\x9F", 1, 0x9f, std::nullopt},
      {"\xC2\xA0", 0, std::nullopt, std::nullopt},  // NO-BREAK SPACE is printable
      {"\xC2\x85", 1, std::nullopt, std::nullopt},  // not where the character starts
      {"\xC2", 0, std::nullopt, std::nullopt},      // cut short
      {"\xE2\x80\xA8", 0, std::nullopt, U'\u2028'},
      {"x\xE2\x80\xA9", 1, std::nullopt, U'\u2029'},
      {"\xE2\x80\xA7", 0, std::nullopt, std::nullopt},
      {"\xE2\x80\xAA", 0, std::nullopt, std::nullopt},
      {"\xE2\x81\xA8", 0, std::nullopt, std::nullopt},
      {"\xE2\x80", 0, std::nullopt, std::nullopt},  // cut short
      {"\xE2\x80\xA8", 1, std::nullopt, std::nullopt},
      {"", 0, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c1_control_at(c.text, c.at), c.c1) << testing::PrintToString(c.text) << c.at;
    EXPECT_EQ(line_separator_at(c.text, c.at), c.separator)
        << testing::PrintToString(c.text) << c.at;
  }
}

// Boundaries of the control and format classes: the first and last character of a
// range, and its neighbours outside.
TEST(TextTest, ControlAndFormatCharacters) {
  struct Case {
    char32_t code_point;
    bool control;
    bool format;
  };
  // Rows sit on range edges and just outside them. 0x0085 counts as a control here although trim
  // treats it as white space.
  const Case cases[] = {
      {0x0000, true, false},    {0x001F, true, false},   {0x0020, false, false},
      {0x007E, false, false},   {0x007F, true, false},   {0x0085, true, false},
      {0x009F, true, false},    {0x00A0, false, false},  {0x00AC, false, false},
      {0x00AD, false, true},    {0x00AE, false, false},  {0x0600, false, true},
      {0x0605, false, true},    {0x0606, false, false},  {0x200A, false, false},
      {0x200B, false, true},    {0x200F, false, true},   {0x2010, false, false},
      {0x2065, false, false},   {0x2066, false, true},   {0x206F, false, true},
      {0xFEFE, false, false},   {0xFEFF, false, true},   {0xFFFB, false, true},
      {0xFFFC, false, false},   {0x1342F, false, false}, {0x1343F, false, true},
      {0x13440, false, false},  {0xE0000, false, false}, {0xE0001, false, true},
      {0xE0002, false, false},  {0xE007F, false, true},  {0xE0080, false, false},
      {0x10FFFF, false, false},
  };
  for (const Case& c : cases) {
    // Widening to uint32_t with std::hex prints the failing code point as a hex number.
    EXPECT_EQ(is_control(c.code_point), c.control) << std::hex << std::uint32_t{c.code_point};
    EXPECT_EQ(is_format(c.code_point), c.format) << std::hex << std::uint32_t{c.code_point};
  }
}

TEST(TextTest, AsciiLowerLeavesOtherBytes) {
  EXPECT_EQ(ascii_lower("Api.EXAMPLE.com"), "api.example.com");
  // '@', '[', '`' and '{' border the letter ranges and stay, as does the two-byte capital A with
  // diaeresis.
  EXPECT_EQ(ascii_lower("\xC3\x84Z@[`{"), "\xC3\x84z@[`{");
  EXPECT_TRUE(ascii_equals_ignoring_case("WebSocket", "websocket"));
  EXPECT_FALSE(ascii_equals_ignoring_case("websocket", "websockets"));
  EXPECT_FALSE(ascii_equals_ignoring_case("\xC3\x84", "\xC3\xA4"));  // only ASCII letters fold
  // '@' (0x40) and '`' (0x60) differ by 0x20 like a letter pair, but they are not letters, so they
  // are not folded.
  EXPECT_FALSE(ascii_equals_ignoring_case("@", "`"));
}

TEST(TextTest, ParseDecimalTakesDigitsAfterAnOptionalPlus) {
  using enum DecimalFault;
  struct Case {
    std::string_view text;
    std::expected<std::uint16_t, DecimalFault> parsed;
  };
  // For uint16_t, "65536" fails at its last digit: value 6553 exceeds (65535 - 6) / 10 = 6552. In
  // "700000x" the fifth digit fails, since 7000 exceeds 65535 / 10 = 6553, before the 'x' is read.
  // "7000x00" reaches the 'x' first.
  const Case cases[] = {
      {"0", 0},
      {"+0", 0},
      {"8080", 8080},
      {"+8080", 8080},
      {"65535", 65535},
      {"000000000065535", 65535},  // leading zeros never overflow
      {"65536", std::unexpected(TooLarge)},
      {"700000x", std::unexpected(TooLarge)},  // the first fault decides
      {"7000x00", std::unexpected(InvalidDigit)},
      {"", std::unexpected(Empty)},
      {"+", std::unexpected(InvalidDigit)},
      {"++1", std::unexpected(InvalidDigit)},
      {"-0", std::unexpected(InvalidDigit)},
      {" 1", std::unexpected(InvalidDigit)},
      {"1 ", std::unexpected(InvalidDigit)},
      {"1+", std::unexpected(InvalidDigit)},
      {"0x10", std::unexpected(InvalidDigit)},
      {"1/", std::unexpected(InvalidDigit)},  // the bytes either side of the digits
      {"1:", std::unexpected(InvalidDigit)},
      {"\xEF\xBC\x91", std::unexpected(InvalidDigit)},  // FULLWIDTH DIGIT ONE
      {std::string_view("1\0", 2), std::unexpected(InvalidDigit)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(parse_decimal_or_fault<std::uint16_t>(c.text), c.parsed);
    // The optional form must agree with the fault form on every row, giving nullopt for all three
    // faults.
    EXPECT_EQ(parse_decimal<std::uint16_t>(c.text),
              c.parsed ? std::optional<std::uint16_t>(*c.parsed) : std::nullopt);
  }
}

// Each width must accept its maximum and refuse the maximum plus one.
TEST(TextTest, ParseDecimalFitsEachWidthUpToItsMaximum) {
  EXPECT_EQ(parse_decimal<std::uint8_t>("255"), 255);
  EXPECT_EQ(parse_decimal<std::uint8_t>("256"), std::nullopt);
  EXPECT_EQ(parse_decimal<std::uint32_t>("4294967295"), 4294967295u);
  EXPECT_EQ(parse_decimal<std::uint32_t>("4294967296"), std::nullopt);
  EXPECT_EQ(parse_decimal<std::uint64_t>("+18446744073709551615"), 18446744073709551615u);
  // Values that wrap around to something small when the overflow goes unnoticed.
  for (const std::string_view text :
       {"18446744073709551616", "18446744073709551620", "184467440737095516150"}) {
    // In "18446744073709551616" the last digit fails the check: 1844674407370955161 exceeds (2^64
    // - 1 - 6) / 10 = 1844674407370955160. Without the check the value would wrap to 0.
    EXPECT_EQ(parse_decimal_or_fault<std::uint64_t>(text), std::unexpected(DecimalFault::TooLarge))
        << text;
  }
  // These static_asserts compile only because parse_decimal is constexpr and can run at compile
  // time.
  static_assert(parse_decimal<unsigned long long>("12") == 12u);
  static_assert(parse_decimal<std::size_t>("+7") == 7u);
}

}  // namespace
}  // namespace zarn::core
