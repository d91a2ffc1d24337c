#pragma once

// The bounded operations of a connection: every send and flush is written out within
// 500 ms or ends the socket, and the pause barrier (a Ping "zarn-pause" answered by its
// Pong) proves that everything sent before it reached the server.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "connection/session_contract.hpp"
#include "connection/ws/ws_client.hpp"
#include "runtime/asio.hpp"

namespace zarn::host::server_socket {

// Every write to the server is bounded, so a stalled socket ends instead of holding up
// the frames behind it. One message written and flushed: 500 ms, about eight frames'
// time ("socket write timed out").
inline constexpr std::chrono::milliseconds kSendLimit{500};
// A flush of what the client queued (a Pong): 500 ms, like a message ("socket flush
// timed out").
inline constexpr std::chrono::milliseconds kFlushLimit{500};
// A whole pause barrier, Ping out and Pong back: 500 ms, half the session's 1 s for a
// pause, so the task gives up first and reports why ("pause flush timed out").
inline constexpr std::chrono::milliseconds kBarrierLimit{500};
inline constexpr std::string_view kBarrierPayload = "zarn-pause";

using SocketStep = std::expected<void, DisconnectReason>;

// The Socket reason for an error of the WebSocket client: "connection closed" for an
// error of kind ConnectionClosed, else its text, redacted.
[[nodiscard]] DisconnectReason socket_error_text(const core::Error& error);

// The reason of a received Close: close_reason_from_frame of its frame, or
// close_reason_without_frame for a Close without one.
[[nodiscard]] DisconnectReason close_reason_of(const ws::CloseReceived& close);

// Runs one poll of a write (`step` queues the message on the first poll and flushes) and
// says whether it let it run. The privacy gate runs each poll under its lock and refuses
// once it closed or moved to another epoch.
using PollGuard = std::function<bool(const std::function<void()>& step)>;

// Queues the message (when given) on the first poll, then flushes, each poll through
// the guard when one is given; used through BinarySend and the functions below.
using QueueOnce = std::function<core::Result<>()>;
class TimedWrite {
 public:
  // Refers to `queue_once` and `guard`, which must outlive it. The limit runs from here.
  TimedWrite(ws::WsClient& client, const QueueOnce& queue_once, const PollGuard& guard,
             std::chrono::milliseconds limit);

  // One poll: the outcome once the write is done or failed, none while it must wait.
  [[nodiscard]] std::optional<SocketStep> poll();
  // Polls until the outcome, waiting for writability between polls against the limit
  // (never inside the guard); `timeout_text` is the Socket reason when the limit passes.
  [[nodiscard]] asio::awaitable<SocketStep> finish(std::string_view timeout_text);

 private:
  [[nodiscard]] DisconnectReason timed_out(std::string_view timeout_text) const;
  void run_step();

  ws::WsClient& client_;
  const QueueOnce& queue_once_;
  const PollGuard& guard_;
  bool queued_;
  core::Result<bool> flushed_ = false;
  const asio::steady_timer::time_point expiry_;
};

// One binary message sent as `send_with_timeout` sends it, in two parts so that a send
// that needs no wait (most) costs neither a coroutine nor a timer: `start` makes the
// first poll; only when it gives none, `co_await finish()` does the rest. Refers to
// itself: neither copied nor moved, and kept until the outcome.
class BinarySend {
 public:
  BinarySend(ws::WsClient& client, std::span<const std::uint8_t> message, PollGuard guard);
  BinarySend(const BinarySend&) = delete;
  BinarySend& operator=(const BinarySend&) = delete;

  [[nodiscard]] std::optional<SocketStep> start() { return write_.poll(); }
  [[nodiscard]] asio::awaitable<SocketStep> finish() {
    return write_.finish("socket write timed out");
  }

 private:
  ws::WsClient& client_;
  std::span<const std::uint8_t> message_;
  PollGuard guard_;
  QueueOnce queue_;
  TimedWrite write_;
};

// The guard of an open-gate send: each poll runs under the gate's lock, only while the
// gate is still open at `epoch`.
PollGuard gate_guard(const PauseState& gate, std::uint64_t epoch);

// Queues one binary message and flushes it within 500 ms of the first poll: "socket
// write timed out" when the limit passes first. Each poll runs through `guard` when one
// is not empty and never waits inside it; a refusal ends the send with PrivacyRevoked,
// and so does a guard that refuses when asked once more as the limit passes.
[[nodiscard]] asio::awaitable<SocketStep> send_with_timeout(ws::WsClient& client,
                                                            std::span<const std::uint8_t> message,
                                                            PollGuard guard);
// The one open-gate send of audio: each poll of `send_with_timeout` runs under the gate's
// lock, only while the gate is still open at `epoch`; a refusal ends the send with
// PrivacyRevoked. A send that runs out of time while a pause closed the gate ends with
// PrivacyRevoked too, not with the timeout.
[[nodiscard]] asio::awaitable<SocketStep> gated_ws_send(ws::WsClient& client,
                                                        const PauseState& gate, std::uint64_t epoch,
                                                        std::span<const std::uint8_t> frame);

// Flushes what the client has queued (a Pong, a Close echo) within 500 ms: "socket
// flush timed out".
[[nodiscard]] asio::awaitable<SocketStep> flush_with_timeout(
    ws::WsClient& client, std::chrono::milliseconds limit = kFlushLimit);
// Ping "zarn-pause", then reads until its Pong. Unbounded by itself: the connection task
// bounds it by 500 ms ("pause flush timed out").
[[nodiscard]] asio::awaitable<SocketStep> pause_barrier(ws::WsClient& client);

}  // namespace zarn::host::server_socket
