/*
 * Handles the pause and resume requests for the session's capture, and the end of a pause barrier.
 * Both requests return early when validate_capture_handle rejects the handle or generation.
 * Otherwise they are refused with "failed", and resume first closes the privacy gate. The barrier
 * handler takes the pending pause once and acknowledges it. It then refreshes status if the same
 * capture is still current, and treats a failed barrier on the same socket task as a socket loss.
 */
#include "host/session/pause_resume.hpp"

#include "host/session/intake.hpp"
#include "host/session/socket_link.hpp"
#include "host/session/status.hpp"

namespace zarn::host {

void pause_capture(Session& session, std::string_view request_id, std::string_view capture,
                   std::uint64_t generation) {
  if (!validate_capture_handle(session, request_id, capture, generation)) return;
  send_ack_error(session, request_id, ErrorCode::Failed, "pause is not available in this version");
}

void resume_capture(Session& session, std::string_view request_id, std::string_view capture,
                    std::uint64_t generation) {
  if (!validate_capture_handle(session, request_id, capture, generation)) return;
  // Never leave audio released behind a refused resume.
  session.capture->privacy.close_gate();
  send_ack_error(session, request_id, ErrorCode::Failed, "resume is not available in this version");
}

void on_pause_barrier_deadline(Session& session, bool ok) {
  // std::exchange clears the pending pause before anything else runs, so a second deadline
  // callback, or a re-entry through on_socket_event below, finds nothing and returns at once.
  std::optional<PendingPause> pending = std::exchange(session.pending_pause, std::nullopt);
  if (!pending) return;
  send_command_reply(session, pending->request_id, std::nullopt, pending->generation);
  // The capture may have ended or been replaced since the pause was admitted, so status and the
  // socket check apply only while the same handle is current.
  const bool same_capture = session.capture && session.capture->handle == pending->capture;
  if (same_capture) publish_status(session, kStateFromPhase);
  // The socket task id must also match, so a timed-out barrier never tears down a socket opened
  // after the pause was requested.
  if (!ok && same_capture && session.capture->socket &&
      session.capture->socket->task.id() == pending->socket_task_id) {
    on_socket_event(session,
                    DisconnectReason::socket("pause barrier timed out; socket terminated"));
  }
}

}  // namespace zarn::host
