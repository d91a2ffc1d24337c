#include "connection/ws/handshake_key.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection/ws/sha1.hpp"

namespace zarn::host::ws {
namespace {

std::string hex(const Sha1Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t byte : digest) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

TEST(Sha1, KnownDigestsAcrossBlockBoundaries) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const std::vector<Case> cases = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      // 56 bytes: the length no longer fits the first padding block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(sha1(c.input)), c.digest) << c.input.size() << " bytes";
  }
}

TEST(HandshakeKey, Base64PadsEveryRemainder) {
  struct Case {
    std::string input;
    const char* encoded;
  };
  const std::vector<Case> cases = {{"", ""},
                                   {"f", "Zg=="},
                                   {"fo", "Zm8="},
                                   {"foo", "Zm9v"},
                                   {"foob", "Zm9vYg=="},
                                   {"fooba", "Zm9vYmE="},
                                   {"\xff\xfe", "//4="}};
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> bytes(c.input.begin(), c.input.end());
    EXPECT_EQ(base64_encode(bytes), c.encoded) << c.input;
  }
}

TEST(HandshakeKey, AcceptOfTheProtocolsSampleNonce) {
  const std::array<std::uint8_t, 16> nonce = {'t', 'h', 'e', ' ', 's', 'a', 'm', 'p',
                                              'l', 'e', ' ', 'n', 'o', 'n', 'c', 'e'};
  const std::string key = handshake_key(nonce);
  EXPECT_EQ(key, "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_EQ(expected_accept(key), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(HandshakeKey, RandomKeysAreFreshSixteenByteNonces) {
  const std::string a = random_handshake_key();
  const std::string b = random_handshake_key();
  EXPECT_EQ(a.size(), 24u);
  EXPECT_TRUE(a.ends_with("=="));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace zarn::host::ws
