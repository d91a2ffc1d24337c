#include "session/pause_resume.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include "session/intake.hpp"
#include "session/socket_link.hpp"
#include "session/source_control.hpp"
#include "session/status.hpp"

namespace zarn::host {

namespace {

// How often a failed barrier looks again whether the aborted socket task has ended.
constexpr runtime::Duration kSocketEndPoll = std::chrono::milliseconds(1);

bool run_pause_barrier(OutboundSender outbound, const runtime::TaskHandle& socket_task,
                       const runtime::Clock& clock, runtime::Instant deadline,
                       std::stop_token stop) {
  const bool answered = request_socket_barrier(outbound, clock, deadline, stop);
  outbound.release();
  if (answered) return true;
  if (stop.stop_requested()) return false;
  // The acknowledgement must not come while the socket may still send audio.
  socket_task.abort();
  while (!socket_task.finished()) std::this_thread::sleep_for(kSocketEndPoll);
  return false;
}

}  // namespace

runtime::JoinHandle<bool> start_pause_barrier(Session& session, const SocketLink& socket) {
  const runtime::Clock& clock = *session.env.clock;
  const runtime::Instant deadline = session.now() + kPauseBarrierLimit;
  return spawn_blocking(
      session.blocking(), [outbound = socket.outbound, socket_task = socket.task.task(), &clock,
                           deadline](std::stop_token stop) mutable {
        return run_pause_barrier(std::move(outbound), socket_task, clock, deadline, stop);
      });
}

void pause_capture(Session& session, std::string_view request_id, std::string_view capture,
                   std::uint64_t generation) {
  if (!validate_capture_handle(session, request_id, capture, generation)) return;
  discard_pending_audio(session);
  Capture& current = *session.capture;
  // The intake has closed the gate, which also counted the privacy change.
  const std::uint64_t paused_generation = current.privacy.advance_generation();
  if (current.socket && current.socket->state == SocketLink::State::Admitted) {
    session.pending_pause = PendingPause{current.handle,
                                         std::string(request_id),
                                         current.socket->task.id(),
                                         start_pause_barrier(session, *current.socket),
                                         paused_generation,
                                         std::nullopt};
    return;
  }
  send_command_reply(session, request_id, std::nullopt, paused_generation);
  publish_status(session, kStateFromPhase);
}

void resume_capture(Session& session, std::string_view request_id, std::string_view capture,
                    std::uint64_t generation) {
  if (!validate_capture_handle(session, request_id, capture, generation)) {
    // Never leave audio released behind a refused resume.
    if (session.capture) session.capture->privacy.close_gate();
    return;
  }
  discard_pending_audio(session);
  // The proof has reopened the gate, which also counted the privacy change.
  const std::uint64_t resumed_generation = session.capture->privacy.advance_generation();
  send_command_reply(session, request_id, std::nullopt, resumed_generation);
  publish_status(session, kStateFromPhase);
}

void on_pause_barrier_deadline(Session& session, bool ok) {
  std::optional<PendingPause> pending = std::exchange(session.pending_pause, std::nullopt);
  if (!pending) return;
  send_command_reply(session, pending->request_id, std::nullopt, pending->generation);
  const bool same_capture = session.capture && session.capture->handle == pending->capture;
  if (same_capture) publish_status(session, kStateFromPhase);
  // Only the socket that ran the barrier has ended; a newer one is left alone. Its own
  // reason, when it came while the barrier ran, says why.
  if ((!ok || pending->socket_end) && same_capture && session.capture->socket &&
      session.capture->socket->task.id() == pending->socket_task_id) {
    on_socket_event(session,
                    pending->socket_end
                        ? std::move(*pending->socket_end)
                        : DisconnectReason::socket("pause barrier timed out; socket terminated"));
  }
}

}  // namespace zarn::host
