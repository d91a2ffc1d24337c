/*
 * Computes a SHA-1 digest of a byte string in one call. Whole 64-byte blocks of the input go
 * straight to compress. The remaining bytes are copied into a padded tail of one or two blocks
 * that closes the message. compress folds each block into the five-word State, which starts from
 * fixed values, and the digest is those five words written out big-endian.
 */
#include "connection/ws/sha1.hpp"

#include <bit>
#include <cstddef>

namespace zarn::host::ws {
namespace {

constexpr std::size_t kBlockSize = 64;

struct State {
  std::array<std::uint32_t, 5> h = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u,
                                    0xC3D2E1F0u};
};

std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void compress(State& state, const std::uint8_t* block) {
  std::array<std::uint32_t, 80> w{};
  // Expands the 16 loaded words into 80: each later word is the XOR of four earlier ones, rotated
  // left by one bit.
  for (std::size_t i = 0; i < 16; ++i) w[i] = load_be32(block + 4 * i);
  for (std::size_t i = 16; i < 80; ++i) {
    w[i] = std::rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  }
  auto [a, b, c, d, e] = state.h;
  // Each 20-round band has its own mixing function and constant; rounds 20 to 39 and 60 to 79
  // share the XOR function.
  for (std::size_t i = 0; i < 80; ++i) {
    std::uint32_t f = 0;
    std::uint32_t k = 0;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999u;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1u;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    const std::uint32_t next = std::rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = std::rotl(b, 30);
    b = a;
    a = next;
  }
  // The block's result is added onto the running state rather than replacing it, so each block
  // depends on all the blocks before it.
  state.h[0] += a;
  state.h[1] += b;
  state.h[2] += c;
  state.h[3] += d;
  state.h[4] += e;
}

}  // namespace

Sha1Digest sha1(std::string_view bytes) {
  State state;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  // Rounds the size down to a multiple of 64: 150 bytes give whole = 128, and two blocks are
  // compressed here.
  std::size_t whole = bytes.size() / kBlockSize * kBlockSize;
  for (std::size_t offset = 0; offset < whole; offset += kBlockSize) compress(state, data + offset);

  // The tail, the 0x80 marker, zeros, and the message length in bits (big-endian),
  // in one or two final blocks.
  std::array<std::uint8_t, 2 * kBlockSize> tail{};
  const std::size_t rest = bytes.size() - whole;
  for (std::size_t i = 0; i < rest; ++i) tail[i] = data[whole + i];
  tail[rest] = 0x80;
  // One block is enough when the rest, the marker byte and the 8-byte length fit in 64. A rest of
  // 55 gives 64 and one block; a rest of 56 gives 65 and two. Empty input has rest 0 and one
  // block.
  const std::size_t tail_size = rest + 1 + 8 <= kBlockSize ? kBlockSize : 2 * kBlockSize;
  const std::uint64_t bit_length = static_cast<std::uint64_t>(bytes.size()) * 8u;
  for (std::size_t i = 0; i < 8; ++i) {
    // Writes the bit count into the last 8 bytes, lowest byte last; the bytes between the marker
    // and the length stay zero from the array's initializer.
    tail[tail_size - 1 - i] = static_cast<std::uint8_t>(bit_length >> (8 * i));
  }
  for (std::size_t offset = 0; offset < tail_size; offset += kBlockSize) {
    compress(state, tail.data() + offset);
  }

  Sha1Digest digest{};
  for (std::size_t i = 0; i < 5; ++i) {
    for (std::size_t j = 0; j < 4; ++j) {
      digest[4 * i + j] = static_cast<std::uint8_t>(state.h[i] >> (24 - 8 * j));
    }
  }
  return digest;
}

}  // namespace zarn::host::ws
