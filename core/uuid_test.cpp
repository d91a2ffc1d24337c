/*
 * Tests Uuid. v4_from_random must change only the version and variant bits. parse must accept all
 * four text forms with digits in either case and round-trip through to_string. Malformed text of
 * each kind must fail with InvalidInput.
 */
#include "core/uuid.hpp"

#include <array>
#include <cstddef>

#include <gtest/gtest.h>

namespace zarn::core {
namespace {

// Makes sixteen copies of one byte, an easy input whose forced bits are simple to predict.
std::array<std::byte, 16> filled(std::uint8_t value) {
  std::array<std::byte, 16> bytes;
  bytes.fill(std::byte{value});
  return bytes;
}

TEST(UuidTest, Version4SetsVersionAndVariantBits) {
  // With all-zero input, byte 6 becomes 0x40 and byte 8 becomes 0x80. With all 0xFF, they become
  // 0x4f and 0xbf, since 0xFF & 0x3F | 0x80 = 0xBF.
  EXPECT_EQ(Uuid::v4_from_random(filled(0x00)).to_string(), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(Uuid::v4_from_random(filled(0xFF)).to_string(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  std::array<std::byte, 16> counting;
  // Byte i is 0x11 * i. Byte 6 turns from 0x66 into 0x46, and byte 8 stays 0x88 because its top
  // bits are already 10.
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = std::byte(0x10 * i + i);
  const Uuid uuid = Uuid::v4_from_random(counting);
  EXPECT_EQ(uuid.to_string(), "00112233-4455-4677-8899-aabbccddeeff");
  EXPECT_EQ(uuid.version(), 4);
  EXPECT_EQ(Uuid::parse(uuid.to_string()).value(), uuid);
}

TEST(UuidTest, ParsesTheFourFormsInEitherCase) {
  // The reference is parsed from the canonical text; bytes 0 and 15 confirm that the first and
  // last digit pairs land at the ends.
  const Uuid expected = Uuid::parse("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0ff").value();
  EXPECT_EQ(expected.bytes()[0], 0x0f);
  EXPECT_EQ(expected.bytes()[15], 0xff);
  for (const char* text : {
           "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0FF",
           "0f1e2d3c4b5a49788695a4b3c2d1e0ff",
           "{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0ff}",
           "urn:uuid:0f1E2d3C-4b5a-4978-8695-a4b3c2d1e0ff",
       }) {
    const auto parsed = Uuid::parse(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().full();
    EXPECT_EQ(*parsed, expected) << text;
    EXPECT_EQ(parsed->to_string(), "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0ff");
  }
}

TEST(UuidTest, RefusesMalformedText) {
  // These cases fail on length (empty, 35, 37, and hyphen-less text in braces or after the URN
  // prefix), on a misplaced or wrong separator, on a non-hex digit, on mismatched brackets, on an
  // upper-case prefix, and on 36 bytes whose last two are one non-ASCII character.
  for (const char* text : {
           "",
           "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f",    // 35 characters
           "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0fff",  // 37 characters
           "0f1e2d3c4-b5a-4978-8695-a4b3c2d1e0ff",   // hyphen moved
           "0f1e2d3c-4b5a-4978-8695_a4b3c2d1e0ff",
           "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0fg",  // not a hex digit
           "0f1e2d3c+4b5a+4978+8695+a4b3c2d1e0ff", "0f1e2d3c4b5a49788695a4b3c2d1e0f-",
           "-0f1e2d3c4b5a49788695a4b3c2d1e0f", "{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0ff)",
           "(0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0ff)",
           "{0f1e2d3c4b5a49788695a4b3c2d1e0ff}",  // braces need the hyphens
           "urn:uuid:0f1e2d3c4b5a49788695a4b3c2d1e0ff",
           "URN:UUID:0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0ff", " 0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f",
           "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0\xC3\xA9",  // 36 bytes, not 36 characters
       }) {
    const auto parsed = Uuid::parse(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidInput);
  }
}

}  // namespace
}  // namespace zarn::core
