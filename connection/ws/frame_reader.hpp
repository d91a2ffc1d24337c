#pragma once

// Reads the server's WebSocket frames as their bytes arrive, in any split. Control
// frames (at most 125 bytes) are kept whole; the payload of a data frame, which the
// client does not use, is discarded as it streams and only its length is checked.
// A protocol violation or an oversized frame fails the reader for good.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "connection/ws/frame.hpp"
#include "core/error.hpp"

namespace zarn::host::ws {

// A Text, Binary or Continuation frame, its payload skipped.
struct DataFrame {
  Opcode opcode = Opcode::Binary;
  bool fin = true;
  std::uint64_t length = 0;
  bool operator==(const DataFrame&) const = default;
};
struct PingFrame {
  std::vector<std::uint8_t> payload;
  bool operator==(const PingFrame&) const = default;
};
struct PongFrame {
  std::vector<std::uint8_t> payload;
  bool operator==(const PongFrame&) const = default;
};
// A Close; `frame` is empty for a Close without a body.
struct CloseReceived {
  std::optional<CloseFrame> frame;
  bool operator==(const CloseReceived&) const = default;
};
using ServerFrame = std::variant<DataFrame, PingFrame, PongFrame, CloseReceived>;

class FrameReader {
 public:
  // The largest data frame accepted. The payload is never held, so this only bounds
  // what a server may announce.
  static constexpr std::uint64_t kMaxDataFrameLength = std::uint64_t{16} << 20;

  // `tokens`: the bearer token the connection was opened with and those the capture held
  // before it. A Close's reason text is redacted of each (and of every JSON Web Token) as
  // it is read, before it is logged or handed on.
  explicit FrameReader(std::vector<std::string> tokens = {});

  struct Step {
    std::size_t consumed = 0;
    std::optional<ServerFrame> frame;  // set when a frame ended within the bytes taken
  };

  // Takes bytes until one frame is complete or the bytes run out. After a Close it
  // takes nothing more; after a failure it gives the same error again.
  [[nodiscard]] core::Result<Step> read(std::span<const std::uint8_t> bytes);
  [[nodiscard]] core::Result<Step> read(std::string_view bytes);

 private:
  enum class Stage : std::uint8_t { Header, Payload, Closed };

  std::size_t header_needed() const;
  [[nodiscard]] core::Result<> check_first_bytes();
  [[nodiscard]] core::Result<> begin_payload();
  [[nodiscard]] core::Result<ServerFrame> finish_frame();
  [[nodiscard]] core::Result<ServerFrame> finish_close();
  std::unexpected<core::Error> fail(std::string text);

  std::vector<std::string> tokens_;
  Stage stage_ = Stage::Header;
  std::array<std::uint8_t, 10> header_{};  // no mask key: server frames are unmasked
  std::size_t header_size_ = 0;
  bool fin_ = false;
  Opcode opcode_ = Opcode::Binary;
  std::uint64_t remaining_ = 0;
  std::uint64_t length_ = 0;
  std::vector<std::uint8_t> control_payload_;
  bool in_message_ = false;  // a fragmented data message has begun and not ended
  std::optional<core::Error> error_;
};

}  // namespace zarn::host::ws
