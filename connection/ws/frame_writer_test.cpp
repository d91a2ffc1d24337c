#include "connection/ws/frame_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zarn::host::ws {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr MaskKey kRfcKey = {0x37, 0xfa, 0x21, 0x3d};
constexpr MaskKey kZeroKey = {0, 0, 0, 0};

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

TEST(FrameWriter, MaskedHelloFramesOfTheProtocol) {
  const Bytes hello = bytes_of("Hello");
  const Bytes masked_hello = {0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58};
  struct Case {
    Opcode opcode;
    std::uint8_t first;
  };
  for (const auto& c : {Case{Opcode::Text, 0x81}, Case{Opcode::Binary, 0x82},
                        Case{Opcode::Ping, 0x89}, Case{Opcode::Pong, 0x8a}}) {
    Bytes expected = {c.first, 0x85};
    expected.insert(expected.end(), masked_hello.begin(), masked_hello.end());
    EXPECT_EQ(*encode_frame(c.opcode, hello, kRfcKey), expected) << int(c.first);
  }
}

// Every payload byte is XORed with key[i % 4], whatever the payload's length and
// alignment: lengths around the masking's block size (32) and an audio frame's.
TEST(FrameWriter, MasksEveryByteWithTheKeyInTurn) {
  for (std::size_t size : {1u, 7u, 8u, 9u, 15u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 2070u}) {
    Bytes payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 31 + 7);
    const Bytes frame = *encode_frame(Opcode::Binary, payload, kRfcKey);
    const std::size_t header = size < 126 ? 2 : 4;
    ASSERT_EQ(frame.size(), header + 4 + size) << size;
    for (std::size_t i = 0; i < size; ++i) {
      ASSERT_EQ(frame[header + 4 + i], payload[i] ^ kRfcKey[i % 4]) << size << " at " << i;
    }
  }
}

// A reused buffer holds exactly the new frame, whether the one before it was longer,
// shorter or the same size, and whatever bytes it left behind.
TEST(FrameWriter, EncodingIntoAReusedBufferGivesTheSameFrame) {
  Bytes out;
  for (std::size_t size : {2070u, 2070u, 5u, 300u, 0u, 70000u, 2070u}) {
    Bytes payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 13 + 1);
    std::fill(out.begin(), out.end(), 0xEE);
    ASSERT_TRUE(encode_frame_into(out, Opcode::Binary, payload, kRfcKey));
    EXPECT_EQ(out, *encode_frame(Opcode::Binary, payload, kRfcKey)) << size;
  }
}

TEST(FrameWriter, LengthEncodings) {
  struct Case {
    std::size_t size;
    Bytes header;
  };
  const std::vector<Case> cases = {
      {0, {0x82, 0x80}},
      {125, {0x82, 0xFD}},
      {126, {0x82, 0xFE, 0x00, 0x7E}},
      {256, {0x82, 0xFE, 0x01, 0x00}},
      {65535, {0x82, 0xFE, 0xFF, 0xFF}},
      {65536, {0x82, 0xFF, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    const Bytes payload(c.size, 0xAB);
    const Bytes frame = *encode_frame(Opcode::Binary, payload, kZeroKey);
    ASSERT_EQ(frame.size(), c.header.size() + 4 + c.size) << c.size;
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(c.header.size())),
              c.header)
        << c.size;
    EXPECT_EQ(frame.back(), c.size ? 0xAB : 0) << c.size;
  }
}

TEST(FrameWriter, CloseFrames) {
  EXPECT_EQ(*encode_frame(Opcode::Close, close_payload(std::nullopt), kZeroKey),
            (Bytes{0x88, 0x80, 0, 0, 0, 0}));
  EXPECT_EQ(*encode_frame(Opcode::Close, close_payload(CloseFrame{1000, "stop"}), kZeroKey),
            (Bytes{0x88, 0x86, 0, 0, 0, 0, 0x03, 0xE8, 's', 't', 'o', 'p'}));
  EXPECT_EQ(close_payload(CloseFrame{4410, ""}), (Bytes{0x11, 0x3A}));
}

TEST(FrameWriter, ControlPayloadOver125BytesIsRefused) {
  for (Opcode opcode : {Opcode::Ping, Opcode::Pong, Opcode::Close}) {
    EXPECT_TRUE(encode_frame(opcode, Bytes(125, 1), kZeroKey));
    const auto frame = encode_frame(opcode, Bytes(126, 1), kZeroKey);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().full(), "control frame payload larger than 125 bytes");
  }
  EXPECT_FALSE(close_frame(CloseFrame{1000, std::string(124, 'x')}));
}

TEST(FrameWriter, RandomKeysMaskEachFrameAnew) {
  const Bytes payload(64, 0);
  const Bytes a = binary_frame(payload);
  const Bytes b = binary_frame(payload);
  ASSERT_EQ(a.size(), 2u + 4 + 64);
  EXPECT_EQ(a[1], 0x80 | 64);
  // A zero payload shows the key repeated; two frames with one key are vanishingly rare.
  EXPECT_NE(a, b);
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(a[6 + i], a[2 + i % 4]);
  EXPECT_EQ((*ping_frame(bytes_of("zarn-pause")))[0], 0x89);
  EXPECT_EQ((*pong_frame(bytes_of("x")))[0], 0x8a);
  EXPECT_EQ((*close_frame(CloseFrame{1000, "stop"}))[1], 0x86);
}

}  // namespace
}  // namespace zarn::host::ws
