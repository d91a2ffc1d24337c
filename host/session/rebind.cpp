/*
 * Keeps a capture's sources attached by scheduling re-opens through capture.next_rebind_check. A
 * lost or closed source drops its event receiver, stops the old source on a background job, marks
 * the stage lost and forced to reopen, and schedules a check after kReopenDelay. Routing changes
 * pull the next check earlier and backdate the last periodic check. Ended re-open jobs are
 * released in the background and retried after kRebindRetry, and a job past its deadline is
 * abandoned with its channel forced to reopen.
 */
#include "host/session/rebind.hpp"

#include "core/log.hpp"
#include "host/session/background_work.hpp"
#include "host/session/drain.hpp"
#include "host/session/source_control.hpp"
#include "host/session/status.hpp"

namespace zarn::host {

namespace {

void retry_soon(Capture& capture, runtime::Instant now) {
  capture.next_rebind_check = now + kRebindRetry;
}

}  // namespace

void reopen_source(Session& session, SourceChannel channel) {
  session.source_events[channel].reset();
  if (!session.capture) return;
  ChannelStage& stage = session.capture->stage(channel);
  if (stage.source) {
    // The source is moved out of the stage into the job, so stopping it, which may block, runs off
    // the loop and the stage no longer holds it.
    spawn_background_job(session, [source = std::move(stage.source)]() mutable {
      source->stop();
      source.reset();
    });
  }
  // source_lost makes stage_health report the channel as DeviceInvalidated in the status published
  // below.
  stage.source_lost = true;
  stage.force_reopen = true;
  session.capture->next_rebind_check = session.now() + kReopenDelay;
  publish_status(session, kStateFromPhase);
}

void on_source_closed(Session& session, SourceChannel channel) {
  session.source_events[channel].reset();
  // A close while Stopping is expected as the sources are shut down, so no re-open is scheduled.
  if (!session.capture || session.capture->phase.is(CapturePhase::Kind::Stopping)) return;
  ZARN_WARN(kSessionLogTarget, "source channel closed without an event",
            display("channel", to_string(channel)));
  reopen_source(session, channel);
}

void on_routing_event(Session& session, const RoutingEvent& event) {
  const runtime::Instant now = session.now();
  // The retry happens before the capture check, so it runs even when no capture is active.
  session.sources->retry_preferred_target_now(now);
  ZARN_INFO(kSessionLogTarget, "routing event", display("event", debug_text(event)));
  if (!session.capture) return;
  Capture& capture = *session.capture;
  const runtime::Instant soon = now + kReopenDelay;
  // The check only ever moves earlier: a check already due sooner than now + 300 ms is kept.
  if (!capture.next_rebind_check || soon < *capture.next_rebind_check) {
    capture.next_rebind_check = soon;
  }
  // Backdating by one full period makes the periodic check look due at once; for example, now = T
  // gives last = T - 5 s.
  capture.last_rebind_check = now - kRebindCheckPeriod;
}

bool no_audio_fallback_check(Session& /*session*/, runtime::Instant /*now*/) {
  return false;
}

void start_source_rebind(Session& /*session*/, runtime::Instant /*now*/) {}

void on_rebind_done(Session& session, SourceChannel channel, RebindResult result) {
  std::optional<RebindJob>& slot = session.rebind_jobs[channel];
  if (std::holds_alternative<RebindDeadline>(result)) {
    ZARN_WARN(kSessionLogTarget, "source rebind exceeded its deadline; abandoning it",
              display("channel", to_string(channel)),
              display("deadline_s", kRebindJobDeadline.count()));
    // The job is abandoned with AbortTask::No, and the channel is forced to reopen and retried
    // after kRebindRetry.
    abandon_setup_job(session, slot, AbortTask::No);
    if (session.capture) {
      session.capture->stage(channel).force_reopen = true;
      retry_soon(*session.capture, session.now());
    }
    return;
  }
  // The job has ended, so its slot is emptied before the outcome is handled.
  slot.reset();
  runtime::JoinResult<SetupOutcome>& outcome = std::get<0>(result);
  // A job that died without an outcome becomes a Failed outcome carrying its error text, so both
  // paths release and retry the same way.
  if (!outcome) {
    SetupOutcome failed;
    failed.failed = SetupFailure{ErrorCode::Failed, outcome.error().text};
    on_rebind_failed(session, std::move(failed));
    return;
  }
  // A completed outcome also goes through on_rebind_failed: it is released rather than attached,
  // and the channel is retried.
  on_rebind_failed(session, std::move(*outcome));
}

void on_rebind_failed(Session& session, SetupOutcome outcome) {
  release_in_background(session, std::move(outcome));
  // With no capture left, the release job is already in the background list when arm_drain runs,
  // so the drain waits for it.
  if (!session.capture) {
    arm_drain(session);
    return;
  }
  retry_soon(*session.capture, session.now());
}

}  // namespace zarn::host
