/*
 * Reads the daemon's reply as a stream. DaemonReplyReader passes bytes to a
 * ws::UpgradeAnswerReader until the upgrade answer is decided, then decodes server WebSocket
 * frames byte by byte into one message. When the final frame ends, parse_daemon_status decides
 * whether that message is the status. The state only moves forward: Upgrading, then Reading, then
 * Replied, with NoReply reachable from the first two on any violation or limit. Partial frame
 * headers and payloads carry over between feed calls, so how the input is split does not change
 * the outcome.
 */
#include "support/diagnose/daemon_reply.hpp"

#include <algorithm>

#include "connection/ws/frame.hpp"
#include "core/json_reader.hpp"

namespace zarn::host::diagnose {
namespace {

// The only value accepted in the reply's "protocol" member.
constexpr std::uint64_t kDaemonProtocol = 3;

// Strict JSON, one value, nested no deeper than the daemon's reply may be.
bool is_bounded_json(std::string_view text) {
  // This check runs before nlohmann parses anything. Input nested deeper than
  // kMaxDaemonReplyDepth, or with anything after the single value, is rejected before a tree is
  // built.
  core::JsonReader reader(text, kMaxDaemonReplyDepth);
  return reader.skip_value().has_value() && reader.expect_end().has_value();
}

}  // namespace

std::optional<nlohmann::json> parse_daemon_status(std::string_view text) {
  if (!is_bounded_json(text)) return std::nullopt;
  // With exceptions off, a parse failure gives a discarded value, and that fails the is_object
  // check below.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  const auto type = value.find("type");
  if (type == value.end() || !type->is_string() ||
      type->get_ref<const std::string&>() != "status") {
    return std::nullopt;
  }
  // An unsigned integer is one written without sign, fraction or exponent.
  const auto protocol = value.find("protocol");
  if (protocol == value.end() || !protocol->is_number_unsigned() ||
      protocol->get<std::uint64_t>() != kDaemonProtocol) {
    return std::nullopt;
  }
  return value;
}

DaemonReplyReader::DaemonReplyReader(std::string expected_accept)
    : answer_(std::move(expected_accept)) {}

std::size_t DaemonReplyReader::feed(std::span<const std::uint8_t> bytes) {
  // The terminal states fall through to return 0, so nothing is taken once the outcome is known.
  switch (state_) {
    case State::Upgrading:
      return feed_head(bytes);
    case State::Reading:
      return feed_frames(bytes);
    case State::Replied:
    case State::NoReply:
      break;
  }
  return 0;
}

std::size_t DaemonReplyReader::feed(std::string_view bytes) {
  return feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void DaemonReplyReader::end_of_stream() {
  // A finished Replied state is kept; only the unfinished states become NoReply.
  if (state_ == State::Upgrading || state_ == State::Reading) state_ = State::NoReply;
}

std::size_t DaemonReplyReader::feed_head(std::span<const std::uint8_t> bytes) {
  // The answer reader is never offered more than the room left, so head_size_ cannot exceed
  // kMaxDaemonAnswerHead. An answer of exactly 8192 bytes can still complete on its last byte.
  const std::size_t room = kMaxDaemonAnswerHead - head_size_;
  // The answer reader stops at the end of the head, so frame bytes in the same buffer are left for
  // the next feed.
  const std::size_t taken = answer_.feed(bytes.first(std::min(room, bytes.size())));
  head_size_ += taken;
  if (const auto& outcome = answer_.outcome()) {
    // An accepted answer moves on to frames; a rejected one ends the read.
    state_ = outcome->has_value() ? State::Reading : State::NoReply;
  } else if (head_size_ == kMaxDaemonAnswerHead) {
    state_ = State::NoReply;
  }
  return taken;
}

std::size_t DaemonReplyReader::header_needed() const {
  // The low 7 bits of the second byte give the length form. 126 adds a 16-bit length (4 header
  // bytes), 127 a 64-bit one (10 bytes). No mask key is counted, because a masked frame is refused
  // in begin_frame.
  if (header_size_ < 2) return 2;
  switch (header_[1] & 0x7F) {
    case 126:
      return 4;
    case 127:
      return 10;
    default:
      return 2;
  }
}

std::size_t DaemonReplyReader::feed_frames(std::span<const std::uint8_t> bytes) {
  std::size_t taken = 0;
  // Header bytes are taken one at a time, payload in chunks. The loop ends as soon as the state
  // leaves Reading, so bytes after the final frame stay with the caller.
  while (state_ == State::Reading && taken < bytes.size()) {
    if (in_frame_payload_) {
      const std::size_t count =
          static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size() - taken));
      message_.append(reinterpret_cast<const char*>(bytes.data() + taken), count);
      taken += count;
      remaining_ -= count;
      if (remaining_ == 0) end_frame();
      continue;
    }
    header_[header_size_++] = bytes[taken++];
    // The needed size is worked out again after each byte: it is 2 until the second byte arrives,
    // then possibly 4 or 10. Resetting header_size_ in end_frame keeps it within the 10-byte
    // array.
    if (header_size_ == header_needed()) begin_frame();
  }
  return taken;
}

// A complete frame header: only a text frame may begin the message and only
// continuations may follow it; a server's frame is never masked.
void DaemonReplyReader::begin_frame() {
  const bool fin = (header_[0] & 0x80) != 0;
  const bool reserved_bits = (header_[0] & 0x70) != 0;
  const auto opcode = static_cast<ws::Opcode>(header_[0] & 0x0F);
  const bool masked = (header_[1] & 0x80) != 0;
  std::uint64_t length = header_[1] & 0x7F;
  if (length >= 126) {
    length = 0;
    // Big-endian extended length. For example, bytes 0x7E 0x01 0x00 give 256.
    for (std::size_t i = 2; i < header_size_; ++i) length = (length << 8) | header_[i];
  }
  const ws::Opcode expected = message_begun_ ? ws::Opcode::Continuation : ws::Opcode::Text;
  // The length is compared with the room left, not added to the size. An announced 2^63 bytes
  // therefore cannot overflow the sum, and fragments whose total passes 64 KiB fail on the frame
  // that would exceed it.
  if (reserved_bits || masked || opcode != expected ||
      length > kMaxDaemonMessage - message_.size()) {
    state_ = State::NoReply;
    return;
  }
  message_begun_ = true;
  final_frame_ = fin;
  remaining_ = length;
  in_frame_payload_ = true;
  // An empty frame ends here. Otherwise it would wait for another byte that the payload loop would
  // never need.
  if (remaining_ == 0) end_frame();
}

void DaemonReplyReader::end_frame() {
  in_frame_payload_ = false;
  header_size_ = 0;
  // Only the final frame completes the message; earlier fragments just accumulate.
  if (!final_frame_) return;
  // An empty text message fails the parse and so counts as no reply.
  reply_ = parse_daemon_status(message_);
  state_ = reply_ ? State::Replied : State::NoReply;
  message_.clear();
}

}  // namespace zarn::host::diagnose
