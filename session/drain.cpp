/*
 * Ends captures on an emergency stop and runs the privacy drain, which holds back emergency-stop,
 * pause-ack and reconcile answers until every background task of the session has finished.
 * end_matching_capture closes the gate, then hands the socket's flush and close and the aborted
 * pause barrier to background jobs, stops the sources and arms the drain. on_drain_deadline runs
 * on each tick. Past the deadline with tasks left, it refuses every waiting request and returns
 * true. Otherwise it moves the requests into session.drain_answers, and send_drain_answers sends
 * those in order while the outbox has room for two entries.
 */
#include "session/drain.hpp"

#include <algorithm>
#include <iterator>

#include "core/log.hpp"
#include "session/background_work.hpp"
#include "session/capture_end.hpp"
#include "session/intake.hpp"
#include "session/socket_link.hpp"
#include "session/source_control.hpp"
#include "session/status.hpp"

namespace zarn::host {

namespace {

// The detail carried by every refusal sent when the drain times out.
constexpr std::string_view kDrainTimeoutDetail =
    "privacy-drain-timeout; host exiting without drain proof";

// Flushes an emergency-stopped capture's socket and lets it close, on a blocking
// thread: a barrier within 1 s when the socket was admitted, then the end of the
// outbound queue; a task still running 1.2 s after the start is aborted and awaited.
void finish_capture_socket(OutboundSender outbound, runtime::JoinHandle<void> task, bool flush) {
  const runtime::Clock& clock = runtime::SystemClock::instance();
  // The deadline is taken at the start of the job, so the flush and the join share a single 1.2 s
  // budget. A flush that uses its full 1 s leaves about 0.2 s for the task to end before it is
  // aborted.
  const runtime::Instant deadline = clock.now() + kEmergencyCloseLimit;
  if (flush) {
    // The outcome is not looked at: the close goes on either way.
    (void)request_socket_barrier(outbound, clock, clock.now() + kEmergencyFlushLimit);
  }
  // Releasing the sender ends the outbound queue, which the socket task sees as its cue to finish.
  outbound.release();
  // A false result means the task is still running at the deadline. It is aborted and then joined
  // without a limit, so this job returns only once the task is gone, and the drain waits on
  // exactly that.
  if (!task.join_until(deadline)) {
    task.abort();
    (void)task.join();
  }
}

// An emergency stop also ends a start still waiting for its devices: the start is
// refused, and its device-open job is cancelled and left to the drain, which answers
// only once whatever the job opened has been released.
void end_pending_start(Session& session) {
  // Taking the start out first means a second emergency stop finds nothing here and sends no
  // second refusal.
  std::optional<PendingStart> start = std::exchange(session.pending_start, std::nullopt);
  if (!start) return;
  abandon_setup_job(session, session.device_open_job);
  offer_tray_status(session, TrayStatus::Stopped);
  send_ack_error(session, start->request_id, ErrorCode::Failed, "emergency stop");
}

}  // namespace

void arm_drain(Session& session) {
  // A drain is armed only when none is pending, so the deadline stays fixed from the first arming.
  // A request arriving 1 s later still gets only the remaining 0.5 s.
  if (!session.drain) session.drain = Drain{{}, session.now() + kDrainWindow, false};
}

void end_matching_capture(Session& session, std::string_view capture_handle) {
  if (session.capture && session.capture->handle == capture_handle) {
    Capture& capture = *session.capture;
    // The gate closes before any other step of the stop.
    capture.privacy.close_gate();
    capture.phase = CapturePhase::of(CapturePhase::Kind::Stopping);
    // Taking the socket out leaves capture.socket empty, so nothing else on the loop reaches it
    // from now on.
    std::optional<SocketLink> link = std::exchange(capture.socket, std::nullopt);
    discard_pending_audio(session);
    close_socket_receivers(session);
    if (link) {
      // Only an admitted socket gets a flush barrier. Any other socket is closed without one.
      const bool flush = link->state == SocketLink::State::Admitted;
      // This background job is what the drain waits for, so no answer goes out until the socket
      // task has ended or been aborted.
      spawn_background_job(session, [outbound = std::move(link->outbound),
                                     task = std::move(link->task), flush]() mutable {
        finish_capture_socket(std::move(outbound), std::move(task), flush);
      });
    }
    // A pending pause is cut short. Its barrier is aborted and then joined in the background, so
    // the drain waits for it. Its ack is queued with the generation the pause recorded. The caller
    // queues the emergency stop's own request after this call returns, so the pause is answered
    // first.
    if (std::optional<PendingPause> pause = std::exchange(session.pending_pause, std::nullopt)) {
      pause->barrier.abort();
      spawn_background_job(
          session, [barrier = std::move(pause->barrier)]() mutable { (void)barrier.join(); });
      queue_drain_request(session, DrainRequest{DrainRequest::Kind::PauseAck,
                                                std::move(pause->request_id),
                                                {},
                                                {},
                                                pause->generation});
    }
    stop_sources(session);
    arm_drain(session);
    // With ends_capture set, a completed drain publishes Stopped and ends the capture.
    session.drain->ends_capture = true;
    publish_status(session, kStateFromPhase);
  }
  // This runs whether or not the handle matched, so an emergency stop naming no capture still
  // refuses a start that is waiting.
  end_pending_start(session);
  // This makes sure a drain is pending even when nothing matched, so a request queued next is
  // answered at the next tick.
  arm_drain(session);
}

void queue_drain_request(Session& session, DrainRequest request) {
  // A fresh drain always takes its first request. The cap applies only to a drain that is already
  // pending: with 32 waiting, the 33rd request is refused "busy" at once and is never queued.
  if (!session.drain) {
    arm_drain(session);
  } else if (session.drain->requests.size() >= kMaxDrainRequests) {
    send_ack_error(session, request.request_id, ErrorCode::Busy, "too many drain requests");
    return;
  }
  session.drain->requests.push_back(std::move(request));
}

void queue_reconcile(Session& session, std::string_view request_id, std::string_view capture,
                     std::string_view query_incarnation) {
  queue_drain_request(session,
                      DrainRequest{DrainRequest::Kind::Reconcile, std::string(request_id),
                                   std::string(capture), std::string(query_incarnation), 0});
}

Reconciliation build_reconciliation(const Session& session, const DrainRequest& request) {
  Reconciliation answer;
  answer.request_id = request.request_id;
  answer.query_capture = request.capture;
  answer.query_incarnation = request.query_incarnation;
  // active is filled whenever a capture exists, whatever capture or incarnation the query names.
  if (session.capture) {
    const Capture& capture = *session.capture;
    ActiveCapture active;
    active.capture = capture.handle;
    active.session_id = capture.session_id;
    active.generation = capture.privacy.generation();
    active.state = derived_capture_state(capture);
    active.privacy = capture.privacy.record();
    active.barrier_pending = session.pending_pause.has_value();
    answer.active = std::move(active);
  }
  // The incarnation is checked first. A query quoting the current handle with a foreign
  // incarnation gets ForeignIncarnation, not Active.
  if (request.query_incarnation != session.host_io->incarnation_text()) {
    answer.query_state = QueryState::ForeignIncarnation;
  } else if (session.capture && session.capture->handle == request.capture) {
    answer.query_state = QueryState::Active;
  } else {
    // This also covers the case where there is no capture at all.
    answer.query_state = QueryState::AbsentDrained;
  }
  if (session.pending_start) answer.pending_session = session.pending_start->session_id;
  return answer;
}

namespace {

// The outbox entries one drain answer takes at most: a reconcile's
// "tavrel.reconciliation" and its acknowledgement.
constexpr std::size_t kDrainAnswerEntries = 2;

}  // namespace

[[gnu::hot]] bool drain_answers_ready(Session& session) {
  // Room for two entries is required whatever the request's kind, so an emergency stop waits as
  // long as a reconcile would.
  return !session.drain_answers.empty() &&
         session.host_io->has_room_for(kDrainAnswerEntries, session.waker);
}

namespace {

void send_drain_answers(Session& session) {
  // Answers are popped one at a time. The loop stops at the first answer without room, and the
  // rest wait for a later tick or loop pass.
  while (drain_answers_ready(session)) {
    const DrainRequest request = std::move(session.drain_answers.front());
    session.drain_answers.pop_front();
    switch (request.kind) {
      case DrainRequest::Kind::EmergencyStop:
        send_command_reply(session, request.request_id, std::nullopt, std::nullopt);
        break;
      case DrainRequest::Kind::PauseAck:
        // The pause's ack carries the generation recorded when the pause was cut short.
        send_command_reply(session, request.request_id, std::nullopt, request.generation);
        break;
      case DrainRequest::Kind::Reconcile:
        // The reconciliation is built at sending time, so it shows the session as it stands after
        // the drain. A capture ended by the drain reports AbsentDrained. The event always goes out
        // before its ack.
        send_host_event(*session.host_io, build_reconciliation(session, request));
        send_command_reply(session, request.request_id, std::nullopt, std::nullopt);
        break;
    }
  }
}

}  // namespace

bool on_drain_deadline(Session& session) {
  spawn_deferred_tasks(session);
  // Answers left over from an earlier tick go out first, even when no drain is pending.
  send_drain_answers(session);
  if (!session.drain) return false;
  if (!session.background.empty()) {
    // The comparison is strict, so a tick at exactly the deadline times out. At 1499 ms the drain
    // keeps waiting; at 1500 ms it fails.
    if (session.now() < session.drain->deadline) return false;
    ZARN_ERROR(kSessionLogTarget, "privacy drain timed out; exiting without drain proof",
               display("reason", "privacy-drain-timeout"));
    // The drain is taken out and cleared before the refusals are sent.
    Drain timed_out = std::move(*session.drain);
    session.drain.reset();
    for (const DrainRequest& request : timed_out.requests) {
      send_ack_error(session, request.request_id, ErrorCode::Failed, kDrainTimeoutDetail);
    }
    // true tells the caller that the host must exit.
    return true;
  }
  Drain done = std::move(*session.drain);
  session.drain.reset();
  // Stopped is published before end_capture runs.
  if (done.ends_capture) {
    publish_status(session, CaptureState::Stopped);
    end_capture(session);
  }
  // Requests keep their arrival order and join the back of any answers still waiting.
  std::ranges::move(done.requests, std::back_inserter(session.drain_answers));
  send_drain_answers(session);
  return false;
}

}  // namespace zarn::host
