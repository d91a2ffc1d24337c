#include "connection/server_socket/timed_send.hpp"

#include <optional>
#include <utility>

#include "connection/server_socket/close_reasons.hpp"
#include "core/redact.hpp"

namespace zarn::host::server_socket {

namespace {

[[nodiscard]] DisconnectReason privacy_revoked() {
  DisconnectReason reason;
  reason.kind = DisconnectReason::Kind::PrivacyRevoked;
  return reason;
}

// A whole timed write: the first poll in place, the rest in `finish`.
[[nodiscard]] asio::awaitable<SocketStep> timed_write(ws::WsClient& client,
                                                      const QueueOnce& queue_once,
                                                      const PollGuard& guard,
                                                      std::chrono::milliseconds limit,
                                                      std::string_view timeout_text) {
  TimedWrite write(client, queue_once, guard, limit);
  if (std::optional<SocketStep> done = write.poll()) co_return std::move(*done);
  co_return co_await write.finish(timeout_text);
}

}  // namespace

// The caller makes the first poll itself, so that a write that needs no wait (most)
// costs no coroutine of its own; `finish` waits between the later polls.
TimedWrite::TimedWrite(ws::WsClient& client, const QueueOnce& queue_once, const PollGuard& guard,
                       std::chrono::milliseconds limit)
    : client_(client),
      queue_once_(queue_once),
      guard_(guard),
      queued_(!queue_once),
      expiry_(asio::steady_timer::clock_type::now() + limit) {}

std::optional<SocketStep> TimedWrite::poll() {
  // The step refers to this by a single pointer, which std::function holds without
  // allocating.
  const std::function<void()> step = [this] { run_step(); };
  if (guard_) {
    if (!guard_(step)) return std::unexpected(privacy_revoked());
  } else {
    step();
  }
  if (!flushed_) return std::unexpected(socket_error_text(flushed_.error()));
  if (*flushed_) return SocketStep{};
  return std::nullopt;
}

asio::awaitable<SocketStep> TimedWrite::finish(std::string_view timeout_text) {
  using namespace asio::experimental::awaitable_operators;
  // The timer is made only when a write has to wait, which most never do.
  std::optional<asio::steady_timer> deadline;
  for (;;) {
    // Checked before each wait as well: a connection that always takes a little more
    // must not outrun the deadline.
    if (expiry_ <= asio::steady_timer::clock_type::now()) break;
    if (!deadline) deadline.emplace(co_await asio::this_coro::executor, expiry_);
    auto woke = co_await (client_.wait_writable() || deadline->async_wait(asio::use_awaitable));
    if (woke.index() == 1) break;
    if (std::optional<SocketStep> done = poll()) co_return std::move(*done);
  }
  co_return std::unexpected(timed_out(timeout_text));
}

// The reason a write that ran out of time ends with. A guarded write looks at its gate
// once more: a pause that closed it while the write waited on a stalled connection
// revoked the write, whatever the connection did since.
DisconnectReason TimedWrite::timed_out(std::string_view timeout_text) const {
  if (guard_ && !guard_([] {})) return privacy_revoked();
  return DisconnectReason::socket(std::string(timeout_text));
}

void TimedWrite::run_step() {
  if (!queued_) {
    if (core::Result<> queued = queue_once_(); !queued) {
      flushed_ = std::unexpected(std::move(queued.error()));
      return;
    }
    queued_ = true;
  }
  flushed_ = client_.try_flush();
}

BinarySend::BinarySend(ws::WsClient& client, std::span<const std::uint8_t> message, PollGuard guard)
    : client_(client),
      message_(message),
      guard_(std::move(guard)),
      // One pointer: held without an allocation.
      queue_([this] { return client_.queue_binary(message_); }),
      write_(client, queue_, guard_, kSendLimit) {}

PollGuard gate_guard(const PauseState& gate, std::uint64_t epoch) {
  // Two words, held without an allocation.
  return [&gate, epoch](const auto& step) { return gate.gated(epoch, step); };
}

DisconnectReason socket_error_text(const core::Error& error) {
  if (error.has_kind(core::ErrorKind::ConnectionClosed))
    return DisconnectReason::socket("connection closed");
  return DisconnectReason::socket(core::redact_tokens(error.full()));
}

DisconnectReason close_reason_of(const ws::CloseReceived& close) {
  if (!close.frame) return close_reason_without_frame();
  return close_reason_from_frame(close.frame->code, close.frame->reason);
}

asio::awaitable<SocketStep> send_with_timeout(ws::WsClient& client,
                                              std::span<const std::uint8_t> message,
                                              PollGuard guard) {
  BinarySend send(client, message, std::move(guard));
  if (std::optional<SocketStep> done = send.start()) co_return std::move(*done);
  co_return co_await send.finish();
}

asio::awaitable<SocketStep> gated_ws_send(ws::WsClient& client, const PauseState& gate,
                                          std::uint64_t epoch,
                                          std::span<const std::uint8_t> frame) {
  // Not a coroutine of its own: the guard is moved into the send's frame.
  return send_with_timeout(client, frame, gate_guard(gate, epoch));
}

asio::awaitable<SocketStep> flush_with_timeout(ws::WsClient& client,
                                               std::chrono::milliseconds limit) {
  // Closures are never made inside a co_await expression: GCC 12 destroys such
  // temporaries twice.
  const QueueOnce nothing_to_queue;
  const PollGuard unguarded;
  co_return co_await timed_write(client, nothing_to_queue, unguarded, limit,
                                 "socket flush timed out");
}

asio::awaitable<SocketStep> pause_barrier(ws::WsClient& client) {
  const std::vector<std::uint8_t> payload(kBarrierPayload.begin(), kBarrierPayload.end());
  const QueueOnce ping = [&client, &payload] { return client.queue_ping(payload); };
  const PollGuard unguarded;
  if (SocketStep sent =
          co_await timed_write(client, ping, unguarded, kSendLimit, "socket write timed out");
      !sent) {
    co_return sent;
  }
  for (;;) {
    core::Result<std::optional<ws::ServerEvent>> next = client.try_next_event();
    if (!next) co_return std::unexpected(socket_error_text(next.error()));
    if (!*next) {
      co_await client.wait_readable();
      continue;
    }
    ws::ServerEvent& event = **next;
    if (const auto* pong = std::get_if<ws::PongFrame>(&event)) {
      if (pong->payload == payload) co_return SocketStep{};
    } else if (std::holds_alternative<ws::PingFrame>(event)) {
      if (SocketStep flushed = co_await flush_with_timeout(client); !flushed) co_return flushed;
    } else if (const auto* close = std::get_if<ws::CloseReceived>(&event)) {
      co_return std::unexpected(close_reason_of(*close));
    } else if (std::holds_alternative<ws::EndOfStream>(event)) {
      co_return std::unexpected(DisconnectReason::socket("socket ended during pause"));
    }
  }
}

}  // namespace zarn::host::server_socket
