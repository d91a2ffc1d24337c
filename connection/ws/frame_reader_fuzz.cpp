// libFuzzer target for the WebSocket frame reader.
//
// - The frames, the error and the bytes taken do not depend on how the bytes are split.
// - Control payloads stay within 125 bytes; data frames within the accepted length.
// - Nothing is taken after a Close; after an error the reader keeps failing.
// - A Close reason holds neither the connection's token nor a JSON Web Token. The token
//   is drawn from an alphabet that shares no character with the "[redacted]" marker, so
//   no occurrence can be made up of the marker and the text beside it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connection/ws/frame_reader.hpp"
#include "core/redact.hpp"
#include "core/testing/fuzz_check.hpp"
#include "core/testing/fuzz_pieces.hpp"

namespace zarn::host::ws {
namespace {

using core::testing::Fed;
using core::testing::feed_in_pieces;
using core::testing::fuzz_check;

struct Read {
  std::vector<ServerFrame> frames;
  std::optional<std::string> error;
  std::size_t taken = 0;
};

constexpr std::string_view kTokenAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ %-._~+/";

void check_frame(const ServerFrame& frame, const std::string& token) {
  if (const auto* ping = std::get_if<PingFrame>(&frame)) {
    fuzz_check(ping->payload.size() <= kMaxControlPayload, "oversized Ping");
  } else if (const auto* pong = std::get_if<PongFrame>(&frame)) {
    fuzz_check(pong->payload.size() <= kMaxControlPayload, "oversized Pong");
  } else if (const auto* close = std::get_if<CloseReceived>(&frame)) {
    if (!close->frame) return;
    const std::string& reason = close->frame->reason;
    // Each redaction replaces at least one byte by the marker.
    fuzz_check(reason.size() <= (kMaxControlPayload - 2) * core::kRedactedMarker.size(),
               "oversized Close");
    fuzz_check(token.empty() || reason.find(token) == std::string::npos,
               "the token in a Close reason");
    fuzz_check(core::redact_peer_text(reason, std::span(&token, 1)) == reason,
               "a Close reason left with something to redact");
  } else {
    fuzz_check(std::get<DataFrame>(frame).length <= FrameReader::kMaxDataFrameLength,
               "oversized data frame");
  }
}

Read read_in_pieces(std::string_view input, std::size_t piece, const std::string& token) {
  FrameReader reader({token});
  Read read;
  bool closed = false;
  read.taken = feed_in_pieces(input, piece, [&](std::string_view chunk) {
    auto step = reader.read(chunk);
    if (!step) {
      read.error = step.error().full();
      return Fed{0, false};
    }
    fuzz_check(!closed || step->consumed == 0, "took bytes after a Close");
    if (step->frame) {
      check_frame(*step->frame, token);
      closed = closed || std::holds_alternative<CloseReceived>(*step->frame);
      read.frames.push_back(std::move(*step->frame));
    } else if (step->consumed < chunk.size()) {
      fuzz_check(closed, "stopped early without a frame or a Close");
      return Fed{step->consumed, false};
    }
    return Fed{step->consumed, true};
  });
  if (read.error) {
    auto again = reader.read(input.substr(read.taken));
    fuzz_check(!again && again.error().full() == *read.error, "an error did not stick");
  }
  return read;
}

}  // namespace
}  // namespace zarn::host::ws

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarn::host::ws;
  // Byte 0: the piece size; byte 1: the token's length, then its bytes; then the stream.
  if (size < 2) return 0;
  const std::size_t piece = zarn::core::testing::piece_size(data[0], 32);
  const std::size_t token_size = std::min<std::size_t>(std::size_t{data[1]} % 17, size - 2);
  std::string token;
  for (std::size_t i = 0; i < token_size; ++i) {
    token += kTokenAlphabet[data[2 + i] % kTokenAlphabet.size()];
  }
  const std::string_view input(reinterpret_cast<const char*>(data + 2 + token_size),
                               size - 2 - token_size);

  const Read whole = read_in_pieces(input, zarn::core::testing::kWholeInput, token);
  const Read pieces = read_in_pieces(input, piece, token);
  fuzz_check(whole.frames == pieces.frames, "frames depend on the split");
  fuzz_check(whole.error == pieces.error, "error depends on the split");
  if (!whole.error) fuzz_check(whole.taken == pieces.taken, "bytes taken depend on the split");
  return 0;
}
