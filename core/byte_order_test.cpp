/*
 * Checks that the little-endian helpers read at every width and offset, including the buffer's
 * last byte. It also checks that writes stay inside their width and that appends go after existing
 * bytes and read back.
 */
#include "core/byte_order.hpp"

#include <gtest/gtest.h>

#include <array>

namespace zarn::core {
namespace {

// Every byte differs, so a swapped, shifted or dropped byte shows.
constexpr std::array<std::uint8_t, 10> kBytes = {0x01, 0x23, 0x45, 0x67, 0x89,
                                                 0xAB, 0xCD, 0xEF, 0xFE, 0x80};

// Evaluated at compile time: bytes 01 23 give 0x2301, and bytes 23 45 67 89 at offset 1 give
// 0x89674523.
static_assert(read_le16(kBytes) == 0x2301);
static_assert(read_le32(kBytes, 1) == 0x89674523);

TEST(ByteOrder, ReadsLeastSignificantByteFirstAtAnyOffset) {
  struct Case {
    std::size_t width;
    std::size_t at;
    std::uint64_t value;
  };
  // Each second offset makes its read end exactly at byte 9 (8 + 2, 7 + 3, 6 + 4, 2 + 8), reaching
  // the final 0x80.
  const Case cases[] = {
      {2, 0, 0x2301},
      {2, 8, 0x80FE},  // the top bit set: no sign extension
      {3, 0, 0x452301},
      {3, 7, 0x80FEEF},
      {4, 0, 0x67452301},
      {4, 6, 0x80FEEFCD},
      {8, 0, 0xEFCDAB8967452301},
      {8, 2, 0x80FEEFCDAB896745},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "width " << c.width << " at " << c.at);
    // The width picks the helper, so each case runs only the read it names.
    switch (c.width) {
      case 2:
        EXPECT_EQ(read_le16(kBytes, c.at), c.value);
        break;
      case 3:
        EXPECT_EQ(read_le24(kBytes, c.at), c.value);
        break;
      case 4:
        EXPECT_EQ(read_le32(kBytes, c.at), c.value);
        break;
      case 8:
        EXPECT_EQ(read_le64(kBytes, c.at), c.value);
        break;
    }
  }
}

TEST(ByteOrder, WritesAndAppendsWhatReadsGiveBack) {
  std::array<std::uint8_t, 8> bytes{};
  write_le16(bytes, 1, 0xBEEF);
  write_le32(bytes, 3, 0x80402010);
  // Bytes 0 and 7 stay zero, showing neither write touched anything outside its own width.
  EXPECT_EQ(bytes, (std::array<std::uint8_t, 8>{0x00, 0xEF, 0xBE, 0x10, 0x20, 0x40, 0x80, 0x00}));
  EXPECT_EQ(read_le16(bytes, 1), 0xBEEF);
  EXPECT_EQ(read_le32(bytes, 3), 0x80402010u);

  // Starting with 0xAA checks that appends go after existing bytes. The 64-bit value therefore
  // begins at offset 7, which is 1 + 2 + 4.
  std::vector<std::uint8_t> appended = {0xAA};
  append_le16(appended, 0x0102);
  append_le32(appended, 0xF3F2F1F0);
  append_le(appended, std::uint64_t{0x0807060504030201});
  EXPECT_EQ(appended, (std::vector<std::uint8_t>{0xAA, 0x02, 0x01, 0xF0, 0xF1, 0xF2, 0xF3, 0x01,
                                                 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}));
  EXPECT_EQ(read_le64(appended, 7), 0x0807060504030201u);
}

}  // namespace
}  // namespace zarn::core
