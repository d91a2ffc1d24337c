/*
 * Connects a capture to its server socket task and turns the task's reports into capture phase
 * changes. Opening builds three bounded queues: outbound frames go to the task, and socket events
 * and the final reason come back to the session's receivers, replacing any earlier ones. Admission
 * advances Starting to Admitted, or on to Streaming when the mic already has audio. A disconnect
 * removes the link and either ends or fails the capture. Closing aborts a connecting task, or lets
 * an admitted one finish its queue behind a dead sender.
 */
#include "host/session/socket_link.hpp"

#include "core/log.hpp"
#include "host/session/capture_end.hpp"
#include "host/session/connection_state.hpp"
#include "host/session/intake.hpp"
#include "host/session/source_control.hpp"
#include "host/session/status.hpp"

namespace zarn::host {

void open_server_socket(Session& session, Capture& capture, std::string token) {
  // An earlier task is aborted and its task kept in the background list, so the session can still
  // wait for it, before the old link is dropped.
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
  // The old receivers are closed before the new ones are installed, so the session only reads from
  // the new task's queues.
  close_socket_receivers(session);
  session.socket_events.emplace(std::move(events_rx));
  session.socket_end.emplace(std::move(final_rx));

  ConnectRequest request;
  request.endpoint = ServerEndpoint{capture.api_host, std::nullopt, false};
  request.capture = capture.handle;
  request.token = std::move(token);
  request.host_incarnation = session.host_io->incarnation_text();
  const ChannelStage& mic = capture.stage(SourceChannel::Mic);
  const ChannelStage& system = capture.stage(SourceChannel::System);
  // An empty mic name is left unset rather than sent empty.
  if (!mic.description.name.empty()) request.mic_name = mic.description.name;
  request.softphone_name = system.softphone_name;
  request.softphone_found = !system.no_softphone;

  // The task receives the privacy change counter and gate alongside its queue ends, while the
  // session keeps the outbound sender.
  SocketTaskEnds ends{std::move(final_tx), std::move(events_tx), std::move(outbound_rx),
                      capture.privacy.change_counter(), capture.privacy.gate()};
  runtime::JoinHandle<void> task =
      session.env.server->spawn_socket_task(std::move(request), std::move(ends));
  capture.socket =
      SocketLink{std::move(outbound_tx), std::move(task), SocketLink::State::Connecting};
  // Every open, including a replacement, sets the phase back to Starting, so the next admission
  // takes the Starting path below.
  capture.phase = CapturePhase::of(CapturePhase::Kind::Starting);
}

void on_socket_event(Session& session, SocketEvent event) {
  if (!session.capture) return;
  Capture& capture = *session.capture;
  // Admission writes the connection state and marks the link admitted in any phase; only a
  // Starting capture changes phase.
  if (std::holds_alternative<SocketAdmitted>(event)) {
    write_connection_state(session, capture.api_host);
    if (capture.socket) capture.socket->state = SocketLink::State::Admitted;
    if (capture.phase.is(CapturePhase::Kind::Starting)) {
      // first_admission is recorded once and kept across later admissions.
      if (!capture.first_admission) capture.first_admission = session.now();
      capture.phase = CapturePhase::of(CapturePhase::Kind::Admitted);
      publish_status(session, kStateFromPhase);
      // When the mic has already delivered audio, Admitted and then Streaming are both published
      // in turn.
      if (capture.stage(SourceChannel::Mic).first_audio) {
        capture.phase = CapturePhase::of(CapturePhase::Kind::Streaming);
        publish_status(session, kStateFromPhase);
      }
    }
    return;
  }
  const DisconnectReason& reason = std::get<DisconnectReason>(event);
  close_socket_receivers(session);
  capture.socket.reset();  // the task has ended or is ending: not aborted
  if (capture.phase.is(CapturePhase::Kind::Stopping) ||
      reason.kind == DisconnectReason::Kind::PrivacyRevoked) {
    capture.privacy.close_gate();
    publish_status(session, CaptureState::Stopped);
    end_capture(session);
    return;
  }
  // Close 4410 and close 1000 are normal server ends: the sources are stopped before the capture
  // ends as Stopped.
  if (reason.kind == DisconnectReason::Kind::Evicted ||
      reason.kind == DisconnectReason::Kind::Normal) {
    ZARN_INFO(kSessionLogTarget, "server ended the session", display("outcome", reason.text()));
    stop_sources(session);
    publish_status(session, CaptureState::Stopped);
    end_capture(session);
    return;
  }
  // Every other kind, including auth rejection and connect errors, fails the capture with the
  // token-redacted reason text.
  on_capture_failed(session, reason.text());
}

void on_socket_task_ended(Session& session, std::optional<DisconnectReason> reason) {
  // The end queue has delivered its item or closed, so its receiver is dropped first.
  session.socket_end.reset();
  if (reason) {
    on_socket_event(session, std::move(*reason));
    return;
  }
  // A closed queue with no reason counts as a loss only while a link still exists; if a disconnect
  // already removed the link, nothing happens.
  if (session.capture && session.capture->socket) {
    ZARN_WARN(kSessionLogTarget, "socket task ended without a close; treating it as one");
    on_socket_event(session, DisconnectReason::socket("socket task ended"));
  }
}

void refresh_token(Session& session, std::string_view request_id, std::string_view capture,
                   std::string_view /*token*/) {
  if (!session.capture) {
    send_ack_error(session, request_id, ErrorCode::NotOwner, "no capture");
    return;
  }
  // The handle is checked before the phase, so a wrong handle reports NotOwner even when no token
  // is awaited.
  if (session.capture->handle != capture) {
    send_ack_error(session, request_id, ErrorCode::NotOwner, "capture handle does not match");
    return;
  }
  if (!session.capture->phase.is(CapturePhase::Kind::AwaitingToken)) {
    send_ack_error(session, request_id, ErrorCode::StaleGeneration, "no token was requested");
    return;
  }
  send_ack_error(session, request_id, ErrorCode::Failed,
                 "reconnecting is not available in this version");
}

bool close_socket_channels(Session& session) {
  // With no link, false is returned just as for a connecting task: the caller has nothing to wait
  // for.
  if (!session.capture || !session.capture->socket) return false;
  SocketLink link = std::move(*session.capture->socket);
  session.capture->socket.reset();
  // A connecting task is aborted, kept in the background list, and its receivers closed, so no
  // admission from it is read.
  if (link.state == SocketLink::State::Connecting) {
    link.task.abort();
    session.background.push_back(link.task.task());
    close_socket_receivers(session);
    return false;
  }
  // The task closes the WebSocket after what is queued once its queue has ended; later
  // frames go to a queue nobody reads, so they are refused at once.
  link.outbound.release();
  // A capacity-1 queue whose receiver is released at once; its sender goes back into the link, so
  // later sends meet a closed queue while the original task keeps running.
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

}  // namespace zarn::host
