#pragma once

// What the WebSocket frame writer and reader share: the header bits, opcodes, the
// control-frame limit and the body of a close frame.

#include <cstdint>
#include <string>
#include <string_view>

namespace zarn::host::ws {

// The log target of the WebSocket client and the socket task.
inline constexpr std::string_view kWsLogTarget = "tavrel_host::ws";

enum class Opcode : std::uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

inline bool is_control(Opcode opcode) {
  return (static_cast<std::uint8_t>(opcode) & 0x8) != 0;
}

// The header's first byte: FIN, three reserved bits, the opcode.
inline constexpr std::uint8_t kFin = 0x80;
inline constexpr std::uint8_t kReservedBits = 0x70;
inline constexpr std::uint8_t kOpcodeBits = 0x0F;
// The second byte: MASK, then a 7-bit length, where 126 and 127 announce that a 16-bit or
// a 64-bit length follows.
inline constexpr std::uint8_t kMasked = 0x80;
inline constexpr std::uint8_t kLengthBits = 0x7F;
inline constexpr std::uint8_t kLength16 = 126;
inline constexpr std::uint8_t kLength64 = 127;

// The largest payload of a control frame (Close, Ping, Pong): RFC 6455 lets it carry only
// the 7-bit length.
inline constexpr std::size_t kMaxControlPayload = 125;

// The body of a close frame: a status code and a UTF-8 reason.
struct CloseFrame {
  std::uint16_t code = 0;
  std::string reason;

  bool operator==(const CloseFrame&) const = default;
};

}  // namespace zarn::host::ws
