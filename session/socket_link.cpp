/*
 * Drives a capture's server socket from the session side. open_server_socket records the token,
 * retires any earlier task into session.background, and builds three bounded queues. It hands
 * their sending ends to a spawned task and keeps the outbound sender in capture.socket. The task's
 * reports return through on_socket_event, or through on_socket_task_ended for its final reason,
 * and are sorted by phase, reason and admission into a quiet end, a server end, a failure, or a
 * loss that pauses and asks the page for a token. refresh_token answers that request by reopening
 * under the next privacy generation, while close_socket_channels and request_socket_barrier act
 * through the outbound queue.
 */
#include "session/socket_link.hpp"

#include <cstdint>
#include <utility>

#include "core/log.hpp"
#include "session/capture_end.hpp"
#include "session/connection_state.hpp"
#include "session/intake.hpp"
#include "session/source_control.hpp"
#include "session/status.hpp"

namespace zarn::host {

namespace {

// Makes `token` the capture's current one; the ones it replaced stay known (the most
// recent kEarlierTokensKept), since the server may echo any of them.
void hold_token(Capture& capture, std::string token) {
  // The token is erased first so that a token given again moves to the front instead of appearing
  // twice. For example, {t-4, t-3, t-2, t-1, token} given "t-3" becomes {t-3, t-4, t-2, t-1,
  // token}.
  std::erase(capture.tokens, token);
  capture.tokens.insert(capture.tokens.begin(), std::move(token));
  // Keeps the current token plus kEarlierTokensKept earlier ones; the oldest fall off the end.
  if (capture.tokens.size() > 1 + kEarlierTokensKept) capture.tokens.resize(1 + kEarlierTokensKept);
}

}  // namespace

void open_server_socket(Session& session, Capture& capture, std::string token) {
  hold_token(capture, std::move(token));
  // An earlier task is aborted and its handle is parked in session.background instead of being
  // joined here, so opening never blocks on it.
  if (capture.socket) {
    capture.socket->task.abort();
    session.background.push_back(capture.socket->task.task());
    capture.socket.reset();
  }
  auto [outbound_tx, outbound_rx] =
      runtime::BoundedQueue<OutboundItem>::make(kOutboundQueueCapacity);
  auto [events_tx, events_rx] = runtime::BoundedQueue<SocketEvent>::make(kSocketEventQueueCapacity);
  auto [final_tx, final_rx] =
      runtime::BoundedQueue<DisconnectReason>::make(kSocketFinalQueueCapacity);
  // The previous task's receivers are dropped before the new ones are installed, so reports from
  // an aborted task can no longer reach the session.
  close_socket_receivers(session);
  session.socket_events.emplace(std::move(events_rx));
  session.socket_end.emplace(std::move(final_rx));

  ConnectRequest request;
  request.endpoint = ServerEndpoint{capture.api_host, std::nullopt, false};
  request.capture = capture.handle;
  // The front is the current token; the rest, newest first, go along as the earlier tokens the
  // server may echo.
  request.token = capture.tokens.front();
  request.earlier_tokens.assign(capture.tokens.begin() + 1, capture.tokens.end());
  request.host_incarnation = session.host_io->incarnation_text();
  const ChannelStage& mic = capture.stage(SourceChannel::Mic);
  const ChannelStage& system = capture.stage(SourceChannel::System);
  // mic_name stays unset when the mic description has no name.
  if (!mic.description.name.empty()) request.mic_name = mic.description.name;
  request.softphone_name = system.softphone_name;
  request.softphone_found = !system.no_softphone;

  // The handoff is shared by the task's ends and the link kept in the capture.
  auto handoff = std::make_shared<OutboundHandoff>();
  // The task gets the sending ends for its final reason and events, the receiving end of the
  // outbound queue, and the privacy change counter and gate.
  SocketTaskEnds ends{std::move(final_tx),    std::move(events_tx),
                      std::move(outbound_rx), capture.privacy.change_counter(),
                      capture.privacy.gate(), handoff};
  runtime::JoinHandle<void> task =
      session.env.server->spawn_socket_task(std::move(request), std::move(ends));
  capture.socket = SocketLink{std::move(outbound_tx), std::move(task),
                              SocketLink::State::Connecting, std::move(handoff)};
  // The phase stays Starting until on_admitted hears the admission.
  capture.phase = CapturePhase::of(CapturePhase::Kind::Starting);
}

namespace {

// What a socket's end does to its capture.
enum class SocketOutcome : std::uint8_t { QuietEnd, ServerEnded, Failed, Lost };

// A Stopping phase overrides every reason. Upstream, Other and Socket errors depend on admission:
// after it they are a loss that asks for a token, before it a failure.
[[nodiscard]] SocketOutcome socket_outcome(const CapturePhase& phase,
                                           const DisconnectReason& reason, bool admitted) {
  using Kind = DisconnectReason::Kind;
  if (phase.is(CapturePhase::Kind::Stopping)) return SocketOutcome::QuietEnd;
  switch (reason.kind) {
    case Kind::Evicted:
    case Kind::Normal:
      return SocketOutcome::ServerEnded;
    case Kind::SessionConflict:
    case Kind::ClosedByHost:
    case Kind::Connect:
      return SocketOutcome::Failed;
    // A refused token is lost whenever it happens; a pause that cut an open-gate send
    // short leaves the capture paused and wanting a new socket.
    case Kind::AuthRejected:
    case Kind::PrivacyRevoked:
      return SocketOutcome::Lost;
    case Kind::Upstream:
    case Kind::Other:
    case Kind::Socket:
      return admitted ? SocketOutcome::Lost : SocketOutcome::Failed;
  }
  // Reached only if reason.kind holds a value outside the listed enumerators.
  return SocketOutcome::Failed;
}

// Unlike end_by_server, this neither logs nor calls stop_sources; it only closes the gate before
// publishing Stopped.
void end_quietly(Session& session) {
  session.capture->privacy.close_gate();
  publish_status(session, CaptureState::Stopped);
  end_capture(session);
}

void end_by_server(Session& session, const DisconnectReason& reason) {
  ZARN_INFO(kSessionLogTarget, "server ended the session", debug("outcome", reason.text()));
  stop_sources(session);
  publish_status(session, CaptureState::Stopped);
  end_capture(session);
}

// The socket is gone but the capture goes on, paused, until the page's fresh token.
void on_socket_lost(Session& session, DisconnectReason reason) {
  Capture& capture = *session.capture;
  // Only an auth rejection asks the page for a token as expired; every other loss asks for a
  // reconnect.
  const TokenReason token_reason = reason.kind == DisconnectReason::Kind::AuthRejected
                                       ? TokenReason::Expired
                                       : TokenReason::Reconnect;
  ZARN_INFO(kSessionLogTarget, "socket lost; asking for a fresh token",
            debug("outcome", reason.text()));
  // The gate closes and each channel's playout is cleared, so nothing remains waiting for the
  // socket that is gone.
  capture.privacy.close_gate();
  for (SourceChannel channel : kSourceChannels) clear_channel_playout(capture.stage(channel));
  // The reason is kept in the phase, so the later deadline failure can report it.
  capture.phase = CapturePhase::awaiting_token(session.now() + kTokenWait, std::move(reason));
  send_host_event(*session.host_io, TokenNeeded{capture.handle, token_reason});
  publish_status(session, kStateFromPhase);
}

// The connection state is written and the link marked admitted on every admission, but the phase
// moves on only from Starting. An admission heard while AwaitingToken or Stopping leaves the phase
// as it is.
void on_admitted(Session& session, Capture& capture) {
  write_connection_state(session, capture.api_host);
  if (capture.socket) capture.socket->state = SocketLink::State::Admitted;
  if (!capture.phase.is(CapturePhase::Kind::Starting)) return;
  // first_admission records only the first admission of the capture.
  if (!capture.first_admission) capture.first_admission = session.now();
  capture.phase = CapturePhase::of(CapturePhase::Kind::Admitted);
  publish_status(session, kStateFromPhase);
  // When the mic has already produced audio, the capture goes straight on to Streaming, and both
  // states are published in order.
  if (capture.stage(SourceChannel::Mic).first_audio) {
    capture.phase = CapturePhase::of(CapturePhase::Kind::Streaming);
    publish_status(session, kStateFromPhase);
  }
}

// The end of the socket a pause barrier runs on is handled after the pause's
// acknowledgement (the barrier ends once the socket has ended).
bool defer_to_pause_barrier(Session& session, DisconnectReason& reason) {
  const Capture& capture = *session.capture;
  std::optional<PendingPause>& pending = session.pending_pause;
  // Defers only for a pending pause on this capture whose socket task id is the current link's
  // task, and never while stopping.
  if (!pending || pending->capture != capture.handle || !capture.socket ||
      capture.socket->task.id() != pending->socket_task_id ||
      capture.phase.is(CapturePhase::Kind::Stopping)) {
    return false;
  }
  // The receivers close, but the link stays in the capture; the reason is kept for whoever
  // completes the pause.
  close_socket_receivers(session);
  pending->socket_end = std::move(reason);
  return true;
}

}  // namespace

void on_socket_event(Session& session, SocketEvent event) {
  if (!session.capture) return;
  Capture& capture = *session.capture;
  if (std::holds_alternative<SocketAdmitted>(event)) {
    on_admitted(session, capture);
    return;
  }
  DisconnectReason& reason = std::get<DisconnectReason>(event);
  if (defer_to_pause_barrier(session, reason)) return;
  // Admission is read before the link is reset, since socket_outcome needs it afterwards.
  const bool admitted = capture.socket && capture.socket->state == SocketLink::State::Admitted;
  close_socket_receivers(session);
  capture.socket.reset();  // the task has ended or is ending: not aborted
  switch (socket_outcome(capture.phase, reason, admitted)) {
    case SocketOutcome::QuietEnd:
      end_quietly(session);
      return;
    case SocketOutcome::ServerEnded:
      end_by_server(session, reason);
      return;
    case SocketOutcome::Lost:
      on_socket_lost(session, std::move(reason));
      return;
    case SocketOutcome::Failed:
      // A session conflict is reported with the fixed text "session-conflict"; other failures use
      // the reason's own text.
      on_capture_failed(session, reason.kind == DisconnectReason::Kind::SessionConflict
                                     ? std::string("session-conflict")
                                     : reason.text());
      return;
  }
}

void on_socket_task_ended(Session& session, std::optional<DisconnectReason> reason) {
  // The final-reason receiver is dropped first, because this call consumes the task's last report.
  session.socket_end.reset();
  if (reason) {
    on_socket_event(session, std::move(*reason));
    return;
  }
  // Without a reason, only a link still held by the capture is treated as a socket error; if the
  // link has already gone, nothing happens.
  if (session.capture && session.capture->socket) {
    ZARN_WARN(kSessionLogTarget, "socket task ended without a close; treating it as one");
    on_socket_event(session, DisconnectReason::socket("socket task ended"));
  }
}

void refresh_token(Session& session, std::string_view request_id, std::string_view capture,
                   std::string_view token) {
  // The checks run in this order: no capture and a foreign handle are both NotOwner; a capture not
  // awaiting a token is StaleGeneration. A second token after a successful one is refused because
  // the phase is then Starting.
  if (!session.capture) {
    send_ack_error(session, request_id, ErrorCode::NotOwner, "no capture");
    return;
  }
  if (session.capture->handle != capture) {
    send_ack_error(session, request_id, ErrorCode::NotOwner, "capture handle does not match");
    return;
  }
  if (!session.capture->phase.is(CapturePhase::Kind::AwaitingToken)) {
    send_ack_error(session, request_id, ErrorCode::StaleGeneration, "no token was requested");
    return;
  }
  Capture& current = *session.capture;
  // The generation is advanced before reopening, so the reply and the log carry the new one; after
  // a first loss it goes from 1 to 2.
  const std::uint64_t generation = current.privacy.advance_generation();
  open_server_socket(session, current, std::string(token));
  ZARN_INFO(kSessionLogTarget, "reconnecting with a fresh token",
            display("generation", generation));
  send_command_reply(session, request_id, std::nullopt, generation);
  publish_status(session, kStateFromPhase);
}

bool close_socket_channels(Session& session) {
  if (!session.capture || !session.capture->socket) return false;
  // The link is moved out and the capture's slot cleared, so every path below starts with no link
  // in the capture.
  SocketLink link = std::move(*session.capture->socket);
  session.capture->socket.reset();
  // A task still connecting is aborted and parked in background with its receivers closed. The
  // false return tells the caller there is no end to wait for.
  if (link.state == SocketLink::State::Connecting) {
    link.task.abort();
    session.background.push_back(link.task.task());
    close_socket_receivers(session);
    return false;
  }
  // The task closes the WebSocket after what is queued once its queue has ended; later
  // frames go to a queue nobody reads, so they are refused at once.
  link.outbound.release();
  // A sender whose receiver is already released takes the link's place, so later sends fail at
  // once. The real task stays in the link, and its receivers stay open so its end is still heard.
  auto [dead_sender, dead_receiver] = runtime::BoundedQueue<OutboundItem>::make(1);
  dead_receiver.release();
  session.capture->socket =
      SocketLink{std::move(dead_sender), std::move(link.task), SocketLink::State::Admitted};
  return true;
}

void close_socket_receivers(Session& session) {
  session.socket_events.reset();
  session.socket_end.reset();
}

bool request_socket_barrier(const OutboundSender& outbound, const runtime::Clock& clock,
                            runtime::Instant deadline, std::stop_token stop) {
  // The stop callback wakes the waker, so either wait below returns promptly once a stop is
  // requested.
  const runtime::Waker waker(clock);
  const std::stop_callback wake_on_stop(stop, [waker] { waker.wake(); });
  auto [reply, on_reply] = runtime::OneShot<>::make();
  // The caller's sender is copied, so this function's copy can be released after queueing without
  // touching the caller's.
  OutboundSender sender = outbound;
  OutboundItem item = OutboundBarrier{std::move(reply)};
  for (;;) {
    // On a full queue the item comes back in sent.rejected, and the waker is armed for when room
    // appears.
    runtime::SendResult<OutboundItem> sent = sender.try_send_or_watch(std::move(item), waker);
    if (sent.status == runtime::SendStatus::Closed) return false;
    if (sent.status != runtime::SendStatus::Full) break;
    item = std::move(*sent.rejected);
    // Gives up when a stop is requested or the deadline passes while the queue is still full.
    if (stop.stop_requested() ||
        waker.wait_until(deadline) == runtime::WakeReason::DeadlineReached) {
      return false;
    }
  }
  sender.release();
  // From here the waker is woken by the reply cell, whether it completes or is released.
  on_reply.attach_waker(waker);
  for (;;) {
    switch (on_reply.try_take().status) {
      case runtime::OneShotStatus::Completed:
        return true;
      case runtime::OneShotStatus::Released:
      case runtime::OneShotStatus::TimedOut:
        return false;
      case runtime::OneShotStatus::Pending:
        break;
    }
    if (stop.stop_requested() ||
        waker.wait_until(deadline) == runtime::WakeReason::DeadlineReached) {
      // On a stop or deadline the cell is read once more, so a reply that landed at the same
      // moment still counts as true.
      return on_reply.try_take().status == runtime::OneShotStatus::Completed;
    }
  }
}

}  // namespace zarn::host
