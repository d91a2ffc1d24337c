#include "connection/ws/frame_writer.hpp"

#include <array>
#include <cstddef>
#include <cstring>

#include "platform/api/random.hpp"

namespace zarn::host::ws {
namespace {

// The longest header: two bytes, a 64-bit length and the masking key.
constexpr std::size_t kMaxHeader = 2 + 8 + 4;
using Header = std::array<std::uint8_t, kMaxHeader>;

// Writes the header of a final, masked frame into `header`; returns its size.
std::size_t write_header(Header& header, Opcode opcode, std::uint64_t length, const MaskKey& key) {
  std::size_t size = 0;
  header[size++] = static_cast<std::uint8_t>(kFin | static_cast<std::uint8_t>(opcode));
  if (length < kLength16) {
    header[size++] = static_cast<std::uint8_t>(kMasked | length);
  } else {
    const int bytes = length <= 0xFFFF ? 2 : 8;
    header[size++] = static_cast<std::uint8_t>(kMasked | (bytes == 2 ? kLength16 : kLength64));
    for (int i = bytes - 1; i >= 0; --i)
      header[size++] = static_cast<std::uint8_t>(length >> (8 * i));
  }
  std::memcpy(header.data() + size, key.data(), key.size());
  return size + key.size();
}

// Masking goes a block at a time, which the compiler turns into vector instructions: byte
// by byte, masking cost as much as the rest of a frame's send.
constexpr std::size_t kMaskBlock = 32;
using MaskBlock = std::array<std::uint8_t, kMaskBlock>;

void xor_block(MaskBlock& block, const MaskBlock& pattern) {
  for (std::size_t j = 0; j < kMaskBlock; ++j) block[j] ^= pattern[j];
}

// XORs `payload` with the repeated key into `masked`.
void mask_into(std::span<const std::uint8_t> payload, const MaskKey& key, std::uint8_t* masked) {
  MaskBlock pattern;
  for (std::size_t j = 0; j < kMaskBlock; j += key.size()) {
    std::memcpy(pattern.data() + j, key.data(), key.size());
  }
  std::size_t i = 0;
  for (; i + kMaskBlock <= payload.size(); i += kMaskBlock) {
    MaskBlock block;
    std::memcpy(block.data(), payload.data() + i, kMaskBlock);
    xor_block(block, pattern);
    std::memcpy(masked + i, block.data(), kMaskBlock);
  }
  if (const std::size_t rest = payload.size() - i; rest > 0) {
    MaskBlock block{};
    std::memcpy(block.data(), payload.data() + i, rest);
    xor_block(block, pattern);
    std::memcpy(masked + i, block.data(), rest);
  }
}

}  // namespace

MaskKey random_mask_key() {
  // Keys come from the OS source a batch at a time, each byte handed out once: one call
  // per key cost as much as masking the frame. Per thread, so no lock.
  thread_local std::array<std::byte, 512> batch{};
  thread_local std::size_t used = batch.size();
  if (used == batch.size()) {
    platform::fill_random(batch);
    used = 0;
  }
  MaskKey key{};
  std::memcpy(key.data(), batch.data() + used, key.size());
  std::memset(batch.data() + used, 0, key.size());  // a handed-out key is not kept
  used += key.size();
  return key;
}

core::Result<std::vector<std::uint8_t>> encode_frame(Opcode opcode,
                                                     std::span<const std::uint8_t> payload,
                                                     const MaskKey& key) {
  std::vector<std::uint8_t> out;
  if (auto encoded = encode_frame_into(out, opcode, payload, key); !encoded) {
    return std::unexpected(std::move(encoded.error()));
  }
  return out;
}

core::Result<> encode_frame_into(std::vector<std::uint8_t>& out, Opcode opcode,
                                 std::span<const std::uint8_t> payload, const MaskKey& key) {
  if (is_control(opcode) && payload.size() > kMaxControlPayload) {
    return core::fail("control frame payload larger than 125 bytes");
  }
  Header header;
  const std::size_t header_size = write_header(header, opcode, payload.size(), key);
  // Every byte is written below, so `out` is only resized: a frame the size of the one
  // before (as audio frames are) fills nothing first.
  out.resize(header_size + payload.size());
  std::memcpy(out.data(), header.data(), header_size);
  mask_into(payload, key, out.data() + header_size);
  return {};
}

std::vector<std::uint8_t> close_payload(const std::optional<CloseFrame>& close) {
  if (!close) return {};
  std::vector<std::uint8_t> payload(2 + close->reason.size());
  payload[0] = static_cast<std::uint8_t>(close->code >> 8);
  payload[1] = static_cast<std::uint8_t>(close->code & 0xFF);
  for (std::size_t i = 0; i < close->reason.size(); ++i) {
    payload[2 + i] = static_cast<std::uint8_t>(close->reason[i]);
  }
  return payload;
}

std::vector<std::uint8_t> binary_frame(std::span<const std::uint8_t> payload) {
  // A data frame has no size limit, so this cannot fail.
  return *encode_frame(Opcode::Binary, payload, random_mask_key());
}

core::Result<std::vector<std::uint8_t>> ping_frame(std::span<const std::uint8_t> payload) {
  return encode_frame(Opcode::Ping, payload, random_mask_key());
}

core::Result<std::vector<std::uint8_t>> pong_frame(std::span<const std::uint8_t> payload) {
  return encode_frame(Opcode::Pong, payload, random_mask_key());
}

core::Result<std::vector<std::uint8_t>> close_frame(const std::optional<CloseFrame>& close) {
  return encode_frame(Opcode::Close, close_payload(close), random_mask_key());
}

}  // namespace zarn::host::ws
