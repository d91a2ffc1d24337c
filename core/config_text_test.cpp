/*
 * Tests list splitting, REG_MULTI_SZ decoding and port parsing against exact outputs and error
 * texts.
 */
#include "core/config_text.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace zarn::core {
namespace {

TEST(ConfigLists, SplitTrimsDropsEmptiesAndLowercases) {
  // U+3000 is Unicode white space, so it is trimmed. The empty item between ",," and the one after
  // the trailing comma are both dropped.
  EXPECT_EQ(split_lowercase_list(" A.Example ,, *.B.example\u3000,"),
            (std::vector<std::string>{"a.example", "*.b.example"}));
  // The trimmed list keeps the original letter case.
  EXPECT_EQ(split_trimmed_list(" https://App.example , "),
            (std::vector<std::string>{"https://App.example"}));
  EXPECT_TRUE(split_lowercase_list(",,,").empty());
}

TEST(ConfigLists, DecodesMultiStrings) {
  using namespace std::literals;
  // Encodes each UTF-16 unit low byte first, the layout of registry data.
  auto bytes = [](std::u16string_view units) {
    std::vector<std::uint8_t> out;
    for (char16_t u : units) {
      out.push_back(static_cast<std::uint8_t>(u & 0xFF));
      out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
  };
  EXPECT_EQ(decode_multi_string(bytes(u"one\0two\0\0"sv)),
            (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(decode_multi_string(bytes(u"a\0\0b\0"sv)), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(decode_multi_string(bytes(u"\0\0"sv)).empty());
  // Units beyond ASCII, and an odd last byte that is no unit at all.
  auto odd = bytes(u"\u00E9\u20AC\0"sv);
  // U+00E9 and U+20AC become the UTF-8 sequences C3 A9 and E2 82 AC. The extra 0x41 byte has no
  // partner and is ignored.
  odd.push_back(0x41);
  EXPECT_EQ(decode_multi_string(odd), (std::vector<std::string>{"\xC3\xA9\xE2\x82\xAC"}));
  // An unpaired surrogate is replaced, not fatal.
  EXPECT_EQ(decode_multi_string(bytes(std::u16string(u"x") + char16_t(0xD800))),
            (std::vector<std::string>{"x\xEF\xBF\xBD"}));
}

// A lone "+" is an invalid digit, not an empty string, and "80 " fails on its trailing space.
// "700000x" is expected to report the overflow rather than the letter that follows it.
TEST(ConfigLists, ParsesPortsLikeTheNumberParser) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> port;
    std::string error;
  } cases[] = {
      {"8080", 8080, ""},
      {"+8080", 8080, ""},
      {"0", 0, ""},
      {"65535", 65535, ""},
      {"65536", std::nullopt, "number too large to fit in target type"},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"-", std::nullopt, "invalid digit found in string"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {"80 ", std::nullopt, "invalid digit found in string"},
      {"700000x", std::nullopt, "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_u16_decimal(c.text);
    if (c.port) {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(*parsed, *c.port);
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace zarn::core
