#pragma once

// What the WebSocket frame writer and reader share: opcodes, the control-frame limit and
// the body of a close frame.

#include <cstdint>
#include <string>

namespace zarn::host::ws {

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

// The largest payload of a control frame (Close, Ping, Pong).
inline constexpr std::size_t kMaxControlPayload = 125;

// The body of a close frame: a status code and a UTF-8 reason.
struct CloseFrame {
  std::uint16_t code = 0;
  std::string reason;

  bool operator==(const CloseFrame&) const = default;
};

}  // namespace zarn::host::ws
