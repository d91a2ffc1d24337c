#include "host/server_socket/timed_send.hpp"

#include <optional>
#include <utility>

#include "core/redact.hpp"
#include "host/server_socket/close_reasons.hpp"

namespace zarn::host::server_socket {

namespace {

using QueueOnce = std::function<core::Result<>()>;

DisconnectReason privacy_revoked() {
  DisconnectReason reason;
  reason.kind = DisconnectReason::Kind::PrivacyRevoked;
  return reason;
}

// Polls a write until the client's buffer is flushed: `queue_once` (when given) on the
// first poll, then a flush, each poll through `guard` when one is given. Between polls
// it waits for writability against the deadline, never inside the guard.
asio::awaitable<SocketStep> timed_write(ws::WsClient& client, const QueueOnce& queue_once,
                                        const PollGuard& guard, std::chrono::milliseconds limit,
                                        std::string_view timeout_text) {
  using namespace asio::experimental::awaitable_operators;
  // The limit runs from the first poll; the timer is made only when a write has to wait,
  // which most never do.
  const auto expiry = asio::steady_timer::clock_type::now() + limit;
  std::optional<asio::steady_timer> deadline;
  // One poll: queue on the first, then flush. The step refers to it by a single
  // pointer, which std::function holds without allocating.
  struct Poll {
    ws::WsClient& client;
    const QueueOnce& queue_once;
    bool queued;
    core::Result<bool> flushed = false;

    void run() {
      if (!queued) {
        if (core::Result<> q = queue_once(); !q) {
          flushed = std::unexpected(std::move(q.error()));
          return;
        }
        queued = true;
      }
      flushed = client.try_flush();
    }
  } poll{client, queue_once, !queue_once};
  const std::function<void()> step = [&poll] { poll.run(); };
  for (;;) {
    const core::Result<bool>& flushed = poll.flushed;
    if (guard) {
      if (!guard(step)) co_return std::unexpected(privacy_revoked());
    } else {
      step();
    }
    if (!flushed) co_return std::unexpected(socket_error_text(flushed.error()));
    if (*flushed) co_return SocketStep{};
    // Checked here as well: a connection that always takes a little more must not
    // outrun the deadline.
    const auto timed_out = [&] {
      return std::unexpected(DisconnectReason::socket(std::string(timeout_text)));
    };
    if (expiry <= asio::steady_timer::clock_type::now()) co_return timed_out();
    if (!deadline) deadline.emplace(co_await asio::this_coro::executor, expiry);
    auto woke = co_await (client.wait_writable() || deadline->async_wait(asio::use_awaitable));
    if (woke.index() == 1) co_return timed_out();
  }
}

}  // namespace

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
                                              const PollGuard& guard) {
  // By reference: the message outlives the write, and two references fit in
  // std::function without an allocation.
  const QueueOnce queue = [&client, &message] { return client.queue_binary(message); };
  co_return co_await timed_write(client, queue, guard, kSendLimit, "socket write timed out");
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
