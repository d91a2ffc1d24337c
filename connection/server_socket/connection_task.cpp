#include "connection/server_socket/connection_task.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "connection/server_socket/close_reasons.hpp"
#include "connection/server_socket/timed_send.hpp"
#include "connection/ws/frame.hpp"
#include "core/audio_frame.hpp"
#include "core/log.hpp"
#include "runtime/async_wait.hpp"

namespace zarn::host::server_socket {

namespace {

[[nodiscard]] DisconnectReason of_kind(DisconnectReason::Kind kind) {
  DisconnectReason reason;
  reason.kind = kind;
  return reason;
}

// One audio frame, judged and its send begun without a coroutine: dropped when stamped
// before the last privacy change or under another epoch, sent through the gate while
// it is open, sent with its samples zeroed while it is closed. The outcome, or none
// when `send` must be finished (`co_await send->finish()`).
[[nodiscard]] std::optional<SocketStep> start_audio(ws::WsClient& client,
                                                    const SocketTaskEnds& ends,
                                                    OutboundAudio& audio,
                                                    std::optional<BinarySend>& send) {
  if (audio.privacy_changes < ends.privacy_changes->load()) return SocketStep{};
  const PauseState::Snapshot gate = ends.gate->snapshot();
  if (audio.epoch != gate.epoch) return SocketStep{};
  if (gate.open) {
    send.emplace(client, audio.frame, gate_guard(*ends.gate, gate.epoch));
  } else {
    if (audio.frame.size() > core::kAudioFrameHeaderBytes) {
      std::fill(audio.frame.begin() + core::kAudioFrameHeaderBytes, audio.frame.end(),
                std::uint8_t{0});
    }
    send.emplace(client, audio.frame, PollGuard());
  }
  return send->start();
}

// The whole send of one frame; its buffer then goes back to the session.
[[nodiscard]] asio::awaitable<SocketStep> send_audio(ws::WsClient& client,
                                                     const SocketTaskEnds& ends,
                                                     OutboundAudio audio) {
  std::optional<BinarySend> send;
  std::optional<SocketStep> done = start_audio(client, ends, audio, send);
  if (!done) done = co_await send->finish();
  send.reset();
  if (ends.handoff) ends.handoff->give_back(std::move(audio.frame));
  co_return std::move(*done);
}

[[nodiscard]] asio::awaitable<SocketStep> run_barrier(ws::WsClient& client,
                                                      OutboundBarrier barrier) {
  std::optional<SocketStep> done =
      co_await runtime::with_timeout(kBarrierLimit, pause_barrier(client));
  if (!done) co_return std::unexpected(DisconnectReason::socket("pause flush timed out"));
  if (*done) barrier.reply.complete();
  co_return *done;  // on failure the reply is released unanswered with `barrier`
}

// Sends Close 1000 "stop" and reads until the server's Close, the end or an error.
asio::awaitable<void> close_gracefully(ws::WsClient& client) {
  if (!client.queue_close(ws::CloseFrame{1000, "stop"})) co_return;
  for (;;) {
    core::Result<bool> flushed = client.try_flush();
    if (!flushed) co_return;
    if (*flushed) break;
    co_await client.wait_writable();
  }
  for (;;) {
    core::Result<std::optional<ws::ServerEvent>> next = client.try_next_event();
    if (!next) co_return;
    if (!*next) {
      co_await client.wait_readable();
      continue;
    }
    if (std::holds_alternative<ws::CloseReceived>(**next) ||
        std::holds_alternative<ws::EndOfStream>(**next)) {
      co_return;
    }
  }
}

// Sends what is still queued (barriers set aside unanswered), then closes.
[[nodiscard]] asio::awaitable<DisconnectReason> drain_steps(
    ws::WsClient& client, SocketTaskEnds& ends, std::vector<runtime::OneShotSender<>>& set_aside) {
  for (;;) {
    runtime::RecvResult<OutboundItem> next = ends.outbound.try_recv();
    if (next.status != runtime::RecvStatus::Received) break;
    if (auto* audio = std::get_if<OutboundAudio>(&*next.item)) {
      if (SocketStep sent = co_await send_audio(client, ends, std::move(*audio)); !sent) {
        co_return sent.error();
      }
    } else {
      set_aside.push_back(std::move(std::get<OutboundBarrier>(*next.item).reply));
    }
  }
  co_await close_gracefully(client);
  co_return of_kind(DisconnectReason::Kind::ClosedByHost);
}

[[nodiscard]] asio::awaitable<DisconnectReason> drain(ws::WsClient& client, SocketTaskEnds& ends) {
  ends.outbound.close();
  std::vector<runtime::OneShotSender<>> set_aside;  // released unanswered when this ends
  std::optional<DisconnectReason> drained =
      co_await runtime::with_timeout(kDrainLimit, drain_steps(client, ends, set_aside));
  co_return drained ? std::move(*drained) : of_kind(DisconnectReason::Kind::ClosedByHost);
}

// A server frame while streaming: none to stream on, or the reason the socket ends.
[[nodiscard]] asio::awaitable<std::optional<DisconnectReason>> on_server_event(
    ws::WsClient& client, ws::ServerEvent event) {
  if (std::holds_alternative<ws::PingFrame>(event)) {
    SocketStep flushed = co_await flush_with_timeout(client);
    if (!flushed) co_return flushed.error();
  } else if (const auto* close = std::get_if<ws::CloseReceived>(&event)) {
    // The client queued the echo; whether it goes out changes nothing.
    (void)co_await flush_with_timeout(client, kDrainLimit);
    co_return close_reason_of(*close);
  } else if (std::holds_alternative<ws::EndOfStream>(event)) {
    co_return DisconnectReason::socket(std::string(connection_ended_text()));
  }
  co_return std::nullopt;
}

// Keeps one wait for the server's bytes pending while the task streams, so that a queued
// frame wakes the task without starting a new race: `wake` is woken when bytes (or the
// end) arrive, and the wait is re-armed only once the task has read what it found. The
// task reads only when the watch says there is something to read: a send is never
// followed by a read that finds nothing.
class ReadWatch {
 public:
  ReadWatch(runtime::AsyncWaiter& wake, const asio::any_io_executor& executor)
      : wake_(wake), rearm_(executor) {}

  // Whether the server's side is to be read: bytes arrived, or some may be buffered.
  bool due() const { return fired_ || maybe_buffered_; }
  // Bytes may wait in the client that no arrival will announce (those that came with
  // the upgrade, those a pause barrier read past its Pong).
  void read_again() { maybe_buffered_ = true; }

  // After `try_next_event` found nothing: the next arrival wakes the task.
  void rearm() {
    maybe_buffered_ = false;
    if (!fired_) return;
    fired_ = false;
    rearm_.waker().wake();
  }

  // Runs until cancelled (when the streaming ends).
  asio::awaitable<void> run(ws::WsClient& client) {
    for (;;) {
      co_await client.wait_readable();
      fired_ = true;
      wake_.waker().wake();
      while (fired_) co_await rearm_.wait();
    }
  }

 private:
  runtime::AsyncWaiter& wake_;
  runtime::AsyncWaiter rearm_;
  bool fired_ = false;
  bool maybe_buffered_ = true;
};

// Carries outbound items and answers the server until the socket ends. The queue is
// polled first, then the server when the watch says it is due; only when neither has
// anything does it wait for either (the queue's waker and the read watch both wake
// `wake`; neither takes anything). A frame whose send needs no wait is sent without a
// coroutine of its own.
[[nodiscard]] asio::awaitable<DisconnectReason> stream_steps(ws::WsClient& client,
                                                             SocketTaskEnds& ends,
                                                             runtime::AsyncWaiter& wake,
                                                             ReadWatch& watch) {
  for (;;) {
    runtime::RecvResult<OutboundItem> next = ends.outbound.try_recv();
    if (next.status == runtime::RecvStatus::Closed) co_return co_await drain(client, ends);
    if (next.status == runtime::RecvStatus::Received) {
      SocketStep handled;
      if (auto* audio = std::get_if<OutboundAudio>(&*next.item)) {
        std::optional<BinarySend> send;
        std::optional<SocketStep> done = start_audio(client, ends, *audio, send);
        if (!done) done = co_await send->finish();
        send.reset();
        if (ends.handoff) ends.handoff->give_back(std::move(audio->frame));
        handled = std::move(*done);
      } else {
        handled = co_await run_barrier(client, std::move(std::get<OutboundBarrier>(*next.item)));
        watch.read_again();
      }
      if (!handled) co_return handled.error();
      continue;
    }
    if (watch.due()) {
      core::Result<std::optional<ws::ServerEvent>> event = client.try_next_event();
      if (!event) co_return socket_error_text(event.error());
      if (*event) {
        if (auto ended = co_await on_server_event(client, std::move(**event)))
          co_return std::move(*ended);
        continue;
      }
      watch.rearm();
    }
    co_await wake.wait();
  }
}

// The steps' outcome, an exception included: the watch never ends by itself, so the race
// below must see the steps finish however they end.
asio::awaitable<std::variant<DisconnectReason, std::exception_ptr>> caught(
    asio::awaitable<DisconnectReason> steps) {
  try {
    co_return co_await std::move(steps);
  } catch (...) {
    co_return std::current_exception();
  }
}

[[nodiscard]] asio::awaitable<DisconnectReason> stream(ws::WsClient& client, SocketTaskEnds& ends) {
  using namespace asio::experimental::awaitable_operators;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  runtime::AsyncWaiter wake(executor);
  ReadWatch watch(wake, executor);
  if (ends.outbound.capacity() != 0) {  // a released receiver says Closed at once
    // Through the hand-off, a tick's frames wake the task once.
    ends.outbound.attach_waker(ends.handoff ? ends.handoff->watch(wake.waker()) : wake.waker());
  }
  runtime::detail::ScopeExit detached([&ends] {
    ends.outbound.detach_waker();
    if (ends.handoff) ends.handoff->unwatch();
  });
  auto ended = co_await (caught(stream_steps(client, ends, wake, watch)) || watch.run(client));
  // The operators flatten the alternatives: the steps' two, then the watch's.
  if (auto* error = std::get_if<std::exception_ptr>(&ended)) std::rethrow_exception(*error);
  co_return std::move(std::get<DisconnectReason>(ended));
}

// Hands the session the reason the task ended. The task sends exactly one, so the queue
// has room; it is closed only when the session has stopped listening, and then nobody
// is left to tell.
void report_final_reason(SocketTaskEnds& ends, DisconnectReason reason) {
  static_cast<void>(ends.final_reason.try_send(std::move(reason)));
}

}  // namespace

asio::awaitable<void> run_server_connection(ConnectionTask task) {
  SocketTaskEnds& ends = task.ends;
  std::expected<ws::WsClient, DisconnectReason> opened = co_await task.open();
  if (!opened) {
    ZARN_WARN(ws::kWsLogTarget, "upgrade failed", debug("host", task.host),
              debug("outcome", opened.error().text()));
    report_final_reason(ends, std::move(opened.error()));
    co_return;
  }
  ws::WsClient& client = *opened;
  ZARN_INFO(ws::kWsLogTarget, "socket admitted", debug("host", task.host),
            debug("capture", task.capture));

  asio::awaitable<runtime::SendResult<SocketEvent>> admit =
      runtime::async_send(ends.events, SocketEvent{SocketAdmitted{}});
  std::optional<runtime::SendResult<SocketEvent>> admitted =
      co_await runtime::with_timeout(kAdmitLimit, std::move(admit));
  if (!admitted || admitted->status != runtime::SendStatus::Sent) {
    client.close();
    co_return;
  }

  DisconnectReason reason = co_await stream(client, ends);
  ZARN_INFO(ws::kWsLogTarget, "socket closed", debug("capture", task.capture),
            debug("outcome", reason.text()));
  report_final_reason(ends, std::move(reason));
  client.close();
  ends.outbound.release();
}

}  // namespace zarn::host::server_socket
