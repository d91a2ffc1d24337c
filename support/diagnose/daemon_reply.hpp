#pragma once

// What the local daemon answers the self-test, read as its bytes arrive: the answer to
// the upgrade request, then exactly one message, which must be the daemon's status
// object. The other side is any local process, so everything is bounded: at most 8 KiB
// of upgrade answer, 64 KiB of message and 64 levels of JSON nesting; more counts as no
// reply, as does anything but one text message (a ping, a close, a binary message, the
// end of the stream).

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "connection/ws/upgrade_answer.hpp"

namespace zarn::host::diagnose {

// The daemon's answer to the upgrade: a real one is a few short header lines.
inline constexpr std::size_t kMaxDaemonAnswerHead = 8 * 1024;
// Its status message: a small JSON object; 64 KiB leaves ample room.
inline constexpr std::size_t kMaxDaemonMessage = 64 * 1024;
// JSON nesting of the status: its object is shallow; 64 levels bound the parse of what
// any local process may send.
inline constexpr std::size_t kMaxDaemonReplyDepth = 64;

// The reply accepted as the daemon's status: a JSON object (strict JSON, at most 64
// levels deep) whose "type" is the string "status" and whose "protocol" is the integer 3
// written without fraction, exponent or sign.
std::optional<nlohmann::json> parse_daemon_status(std::string_view text);

class DaemonReplyReader {
 public:
  enum class State : std::uint8_t {
    Upgrading,  // reading the upgrade answer
    Reading,    // upgraded; reading the one message
    Replied,    // the status object is in reply()
    NoReply,    // anything else; final
  };

  // `expected_accept`: the Sec-WebSocket-Accept value the request's key calls for.
  explicit DaemonReplyReader(std::string expected_accept);

  // Takes bytes and returns how many it took. Stops after the upgrade answer's last byte
  // (the caller sends its message then and feeds the rest), and takes nothing once the
  // outcome is known.
  std::size_t feed(std::span<const std::uint8_t> bytes);
  std::size_t feed(std::string_view bytes);

  // The stream ended: no reply unless one is complete.
  void end_of_stream();

  State state() const { return state_; }
  // The status object once the state is Replied.
  const std::optional<nlohmann::json>& reply() const { return reply_; }

 private:
  std::size_t feed_head(std::span<const std::uint8_t> bytes);
  std::size_t feed_frames(std::span<const std::uint8_t> bytes);
  std::size_t header_needed() const;
  void begin_frame();
  void end_frame();

  State state_ = State::Upgrading;
  ws::UpgradeAnswerReader answer_;
  std::size_t head_size_ = 0;

  std::array<std::uint8_t, 10> header_{};  // a server frame has no masking key
  std::size_t header_size_ = 0;
  bool in_frame_payload_ = false;
  bool message_begun_ = false;
  bool final_frame_ = false;
  std::uint64_t remaining_ = 0;
  std::string message_;
  std::optional<nlohmann::json> reply_;
};

}  // namespace zarn::host::diagnose
