/*
 * FrameReader is a state machine that goes from Header to Payload and back, and to Closed after a
 * Close frame. read gathers header bytes across calls, checks the first two, reads any extended
 * length, then counts down the payload, keeping bytes only for control frames. When the count
 * reaches zero the frame is returned. A failure is stored and every later read returns it. A Close
 * body is parsed into a code and a reason, and the reason is redacted of tokens_.
 */
#include "connection/ws/frame_reader.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"

namespace zarn::host::ws {
namespace {

constexpr std::string_view kViolation = "WebSocket protocol error: ";

// Accepts 0x0 to 0x2 and 0x8 to 0xA; every other value is refused.
bool is_known_opcode(std::uint8_t code) {
  return code <= 0x2 || (code >= 0x8 && code <= 0xA);
}

}  // namespace

FrameReader::FrameReader(std::vector<std::string> tokens) : tokens_(std::move(tokens)) {}

// Storing the error makes the reader fail for good: read returns it before looking at any byte.
std::unexpected<core::Error> FrameReader::fail(std::string text) {
  error_ = core::Error(std::move(text));
  return std::unexpected(*error_);
}

// Until two bytes are in, the length field is unknown, so two are asked for. Then a length field
// of 126 gives a 4-byte header (2 + 16-bit length) and 127 gives a 10-byte header (2 + 64-bit
// length).
std::size_t FrameReader::header_needed() const {
  if (header_size_ < 2) return 2;
  switch (header_[1] & kLengthBits) {
    case kLength16:
      return 4;
    case kLength64:
      return 10;
    default:
      return 2;
  }
}

// The length checks reject 126 and 127, so a control frame never reaches the extended-length
// header.
core::Result<> FrameReader::check_first_bytes() {
  const std::uint8_t first = header_[0];
  const std::uint8_t second = header_[1];
  if (first & kReservedBits) return fail(std::string(kViolation) + "reserved bits set");
  const std::uint8_t code = first & kOpcodeBits;
  if (!is_known_opcode(code)) return fail(fmt::format("{}unknown opcode {}", kViolation, code));
  fin_ = (first & kFin) != 0;
  opcode_ = static_cast<Opcode>(code);
  if (second & kMasked) return fail(std::string(kViolation) + "masked frame from the server");
  if (is_control(opcode_)) {
    if (!fin_) return fail(std::string(kViolation) + "fragmented control frame");
    if ((second & kLengthBits) > kMaxControlPayload) {
      return fail(std::string(kViolation) + "control frame payload larger than 125 bytes");
    }
  }
  return {};
}

// The extended length is big-endian. For example, bytes 0x01 0x00 after a 126 give length 256.
core::Result<> FrameReader::begin_payload() {
  std::uint64_t length = header_[1] & kLengthBits;
  if (header_size_ > 2) {
    length = 0;
    for (std::size_t i = 2; i < header_size_; ++i) length = (length << 8) | header_[i];
  }
  if (length >> 63) return fail(std::string(kViolation) + "frame length with the top bit set");
  // Size and fragmentation rules apply to data frames only. A control frame may arrive between
  // fragments without changing in_message_.
  if (!is_control(opcode_)) {
    if (length > kMaxDataFrameLength) {
      return fail(fmt::format("WebSocket frame too large: {} bytes, at most {} accepted", length,
                              kMaxDataFrameLength));
    }
    if (opcode_ == Opcode::Continuation && !in_message_) {
      return fail(std::string(kViolation) + "continuation frame without a message to continue");
    }
    if (opcode_ != Opcode::Continuation && in_message_) {
      return fail(std::string(kViolation) + "new message inside a fragmented message");
    }
    // A frame without FIN opens a fragmented message, and the continuation with FIN closes it.
    in_message_ = !fin_;
  }
  length_ = length;
  remaining_ = length;
  control_payload_.clear();
  stage_ = Stage::Payload;
  return {};
}

// The stage becomes Closed before the body is checked, so nothing more is read after a Close. A
// body of one byte fails, because the status code alone takes two.
core::Result<ServerFrame> FrameReader::finish_close() {
  stage_ = Stage::Closed;
  if (control_payload_.empty()) {
    ZARN_DEBUG(kWsLogTarget, "close frame received", display("code", "none"));
    return CloseReceived{};
  }
  if (control_payload_.size() == 1) {
    return fail(std::string(kViolation) + "close frame with a 1-byte payload");
  }
  CloseFrame close;
  // Big-endian: bytes 0x03 0xE8 give code 1000.
  close.code = static_cast<std::uint16_t>((control_payload_[0] << 8) | control_payload_[1]);
  const std::string_view reason(reinterpret_cast<const char*>(control_payload_.data()) + 2,
                                control_payload_.size() - 2);
  if (!core::is_valid_utf8(reason)) {
    return fail(std::string(kViolation) + "close reason is not valid UTF-8");
  }
  close.reason = core::redact_peer_text(reason, tokens_);
  ZARN_DEBUG(kWsLogTarget, "close frame received", display("code", close.code),
             debug("reason", close.reason));
  return CloseReceived{std::move(close)};
}

// The payload is moved out, and begin_payload clears it before the next control frame. A data
// frame returns its length only, since its bytes were never kept.
core::Result<ServerFrame> FrameReader::finish_frame() {
  header_size_ = 0;
  stage_ = Stage::Header;
  switch (opcode_) {
    case Opcode::Ping:
      return PingFrame{std::move(control_payload_)};
    case Opcode::Pong:
      return PongFrame{std::move(control_payload_)};
    case Opcode::Close:
      return finish_close();
    default:
      return DataFrame{opcode_, fin_, length_};
  }
}

// At most one frame per call. `consumed` tells the caller where to resume with the bytes that are
// left.
core::Result<FrameReader::Step> FrameReader::read(std::span<const std::uint8_t> bytes) {
  if (error_) return std::unexpected(*error_);
  std::size_t pos = 0;
  while (stage_ != Stage::Closed) {
    if (stage_ == Stage::Header) {
      // `before` is fixed before the copy. Once the first two bytes show an extended length, the
      // loop goes round again to collect 4 or 10, and the first bytes are not checked twice.
      const std::size_t before = header_needed();
      while (header_size_ < before && pos < bytes.size()) header_[header_size_++] = bytes[pos++];
      if (header_size_ < before) return Step{pos, std::nullopt};
      if (before == 2) {
        if (auto checked = check_first_bytes(); !checked) return std::unexpected(checked.error());
        if (header_needed() > 2) continue;
      }
      if (auto begun = begin_payload(); !begun) return std::unexpected(begun.error());
    }
    // Bounded by both the bytes left and the payload left. A zero-length payload takes nothing and
    // finishes the frame at once.
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size() - pos));
    if (is_control(opcode_)) {
      control_payload_.insert(control_payload_.end(),
                              bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                              bytes.begin() + static_cast<std::ptrdiff_t>(pos + take));
    }
    pos += take;
    remaining_ -= take;
    if (remaining_ > 0) return Step{pos, std::nullopt};
    auto frame = finish_frame();
    if (!frame) return std::unexpected(frame.error());
    return Step{pos, std::move(*frame)};
  }
  // After a Close, no byte is consumed.
  return Step{0, std::nullopt};
}

// The same bytes, viewed as unsigned without a copy.
core::Result<FrameReader::Step> FrameReader::read(std::string_view bytes) {
  return read(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace zarn::host::ws
