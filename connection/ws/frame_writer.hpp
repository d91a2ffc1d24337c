#pragma once

// Encodes the client's WebSocket frames: each a single final frame, masked as a client
// must, with the masking key from the operating system's random source.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "connection/ws/frame.hpp"
#include "core/error.hpp"

namespace zarn::host::ws {

using MaskKey = std::array<std::uint8_t, 4>;

MaskKey random_mask_key();

// One final frame with the given key. Fails for a control frame whose payload is over
// 125 bytes.
[[nodiscard]] core::Result<std::vector<std::uint8_t>> encode_frame(
    Opcode opcode, std::span<const std::uint8_t> payload, const MaskKey& key);

// The same into `out` (replacing what it held, keeping its capacity): no allocation once
// `out` has held a frame as large.
[[nodiscard]] core::Result<> encode_frame_into(std::vector<std::uint8_t>& out, Opcode opcode,
                                               std::span<const std::uint8_t> payload,
                                               const MaskKey& key);

// The payload of a Close: the code in network order and the reason; nothing for a Close
// without a body.
std::vector<std::uint8_t> close_payload(const std::optional<CloseFrame>& close);

// The same with a fresh random key.
std::vector<std::uint8_t> binary_frame(std::span<const std::uint8_t> payload);
[[nodiscard]] core::Result<std::vector<std::uint8_t>> ping_frame(
    std::span<const std::uint8_t> payload);
[[nodiscard]] core::Result<std::vector<std::uint8_t>> pong_frame(
    std::span<const std::uint8_t> payload);
[[nodiscard]] core::Result<std::vector<std::uint8_t>> close_frame(
    const std::optional<CloseFrame>& close);

}  // namespace zarn::host::ws
