#include "connection/ws/frame_writer.hpp"

#include <array>
#include <cstddef>
#include <cstring>

#include "platform/api/random.hpp"

namespace zarn::host::ws {
namespace {

void put_length(std::vector<std::uint8_t>& out, std::uint64_t length) {
  if (length < kLength16) {
    out.push_back(static_cast<std::uint8_t>(kMasked | length));
    return;
  }
  const int bytes = length <= 0xFFFF ? 2 : 8;
  out.push_back(static_cast<std::uint8_t>(kMasked | (bytes == 2 ? kLength16 : kLength64)));
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
}

// XORs `payload` with the repeated key into `masked`, eight bytes at a time: byte by
// byte, masking cost as much as the rest of a frame's send.
void mask_into(std::span<const std::uint8_t> payload, const MaskKey& key, std::uint8_t* masked) {
  std::array<std::uint8_t, 8> twice{};
  std::memcpy(twice.data(), key.data(), key.size());
  std::memcpy(twice.data() + key.size(), key.data(), key.size());
  std::uint64_t pattern = 0;
  std::memcpy(&pattern, twice.data(), sizeof pattern);
  std::size_t i = 0;
  for (; i + sizeof pattern <= payload.size(); i += sizeof pattern) {
    std::uint64_t word = 0;
    std::memcpy(&word, payload.data() + i, sizeof word);
    word ^= pattern;
    std::memcpy(masked + i, &word, sizeof word);
  }
  for (; i < payload.size(); ++i) {
    masked[i] = static_cast<std::uint8_t>(payload[i] ^ key[i % key.size()]);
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
  out.clear();
  out.reserve(payload.size() + 14);
  out.push_back(static_cast<std::uint8_t>(kFin | static_cast<std::uint8_t>(opcode)));
  put_length(out, payload.size());
  out.insert(out.end(), key.begin(), key.end());
  const std::size_t header = out.size();
  out.resize(header + payload.size());
  mask_into(payload, key, out.data() + header);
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
