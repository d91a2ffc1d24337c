#pragma once

// The client end of one WebSocket over a byte transport, in non-blocking steps: messages
// are queued as masked frames into the transport and written out by flushes; the
// server's frames are read as their bytes arrive, partial bytes kept across calls, so a
// caller may switch between its own queue and the server at any point without losing a
// byte. As RFC 6455 asks of an endpoint, a Ping gets its Pong and a Close its echo queued
// at once; the next flush writes them.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "connection/net/transport.hpp"
#include "connection/ws/frame_reader.hpp"
#include "connection/ws/upgrade_answer.hpp"
#include "connection/ws/upgrade_request.hpp"
#include "core/error.hpp"
#include "runtime/asio.hpp"

namespace zarn::host::ws {

// The server's stream ended without a Close.
struct EndOfStream {
  bool operator==(const EndOfStream&) const = default;
};
using ServerEvent = std::variant<DataFrame, PingFrame, PongFrame, CloseReceived, EndOfStream>;

class WsClient {
 public:
  // `leftover`: bytes that arrived after the upgrade answer's head. `tokens`: the bearer
  // token the upgrade carried and those the capture held before it, redacted from the
  // server's texts as they are read.
  explicit WsClient(std::unique_ptr<net::Transport> transport,
                    std::vector<std::uint8_t> leftover = {}, std::vector<std::string> tokens = {});

  // Queue one frame each; nothing is written until a flush. Fail once the client has
  // sent its Close or the transport failed (kind ConnectionClosed when it was closed).
  [[nodiscard]] core::Result<> queue_binary(std::span<const std::uint8_t> payload);
  [[nodiscard]] core::Result<> queue_ping(std::span<const std::uint8_t> payload);
  [[nodiscard]] core::Result<> queue_close(const std::optional<CloseFrame>& close);

  // Writes what is queued as far as the connection takes it now; true once all is out.
  [[nodiscard]] core::Result<bool> try_flush();
  // The next server frame or the end of the stream if the bytes that have arrived hold
  // one; none when more bytes are needed (then wait_readable).
  [[nodiscard]] core::Result<std::optional<ServerEvent>> try_next_event();

  // See net::Transport: nothing consumed, safe to cancel.
  asio::awaitable<void> wait_writable();
  asio::awaitable<void> wait_readable();

  // Drops the connection without a Close frame.
  void close();

 private:
  struct State;
  std::unique_ptr<State> state_;

 public:
  WsClient(WsClient&&) noexcept;
  WsClient& operator=(WsClient&&) noexcept;
  ~WsClient();
};

// Sends the upgrade request over `transport` and reads the answer (head up to 16 KiB),
// taking no byte past the head into anything but the client. Fails with the answer's
// status when the server refused, or with the text of a malformed answer, a wrong accept
// key, a closed connection ("connection closed") or an I/O error; no failure carries a
// byte of the answer's status phrase, headers or body. The client redacts the request's
// token from the server's texts.
[[nodiscard]] asio::awaitable<std::expected<WsClient, UpgradeFailure>> upgrade_websocket(
    std::unique_ptr<net::Transport> transport, const UpgradeRequest& request);

}  // namespace zarn::host::ws
