/*
 * Keeps a running capture's audio sources attached by re-opening them on blocking-pool jobs.
 * Losses, closed queues, routing events and the no-audio fallback only mark a channel with
 * force_reopen or source_lost and move capture.next_rebind_check. start_source_rebind later fills
 * the empty slots of session.rebind_jobs, each with a cancel flag and a 15 s deadline.
 * on_rebind_done clears the slot and passes the outcome to on_rebind_failed. That function
 * attaches re-opened sources and publishes the change, or schedules a retry 1 s later.
 */
#include "session/rebind.hpp"

#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/redact.hpp"
#include "session/background_work.hpp"
#include "session/blocking_executor.hpp"
#include "session/drain.hpp"
#include "session/playout.hpp"
#include "session/source_setup.hpp"
#include "session/status.hpp"

namespace zarn::host {

namespace {

// Overwrites any check already due, even one that is sooner.
void retry_soon(Capture& capture, runtime::Instant now) {
  capture.next_rebind_check = now + kRebindRetry;
}

// The channel's re-open job, started on the blocking pool. It works on a copy of the
// selection state, taken now.
runtime::JoinHandle<SetupOutcome> spawn_reopen_job(Session& session, SourceChannel channel,
                                                   CancelFlag cancel, runtime::Instant now) {
  const Capture& capture = *session.capture;
  const ChannelStage& stage = capture.stage(channel);
  // The lambda owns this shared pointer, so the job's services stay alive for as long as it runs.
  std::shared_ptr<CaptureServices> sources = session.sources->copy();
  if (channel == SourceChannel::Mic) {
    // The request is built here from the capture's current values, so the job reads no Capture
    // while it runs. The stop_token is ignored; cancellation goes through the flag.
    MicReopen request{capture.device_ids[channel], stage.description.endpoint_id,
                      stage.force_reopen};
    return spawn_blocking(
        session.blocking(),
        [sources = std::move(sources), request = std::move(request), cancel = std::move(cancel)](
            std::stop_token) { return mic_reopen_job(*sources, request, *cancel); });
  }
  SystemReopen request{capture.device_ids[channel], stage.description, stage.force_reopen, now};
  return spawn_blocking(
      session.blocking(),
      [sources = std::move(sources), request = std::move(request), cancel = std::move(cancel)](
          std::stop_token) { return system_reopen_job(*sources, request, *cancel); });
}

// Puts a re-opened source in the stage: the timeline is re-anchored by its first chunk,
// while the cursor, the counters and what the channel has been heard to deliver stay.
void attach_source(Session& session, SourceChannel channel, OpenedSource opened,
                   runtime::Instant now) {
  ChannelStage& stage = session.capture->stage(channel);
  // The old receiver goes first, so nothing the old source sends while it stops in the background
  // is read on this channel.
  session.source_events[channel].reset();
  stop_in_background(session, std::move(stage.source));
  stage.description = opened.description;
  stage.source = std::move(opened.source);
  stage.softphone_name = std::move(opened.softphone_name);
  stage.no_softphone = opened.no_softphone;
  session.source_events[channel].emplace(std::move(opened.events));
  restart_channel_playout(stage, now);
  // Clearing first_audio means the mic counts as heard again only after the new source delivers a
  // chunk. Clearing force_reopen keeps the next check from re-opening this new source.
  stage.first_audio = false;
  stage.source_lost = false;
  stage.force_reopen = false;
}

// What the status tells the page about a replaced source: "Mic <old> → <new>".
std::string change_text(SourceChannel channel, const SourceDescription& old_description,
                        const SourceDescription& new_description) {
  // For example "Mic <old> → <new>", using each description's debug text.
  return std::string(to_string(channel)) + " " + debug_text(old_description) + " \u2192 " +
         debug_text(new_description);
}

// "process-loopback → default-endpoint (no audio)".
std::string fallback_text(std::string_view label, SourceKind kind) {
  return std::string(label) + " \u2192 " + std::string(to_string(kind)) + " (no audio)";
}

// The separator goes only between items: {"a", "b"} with "; " gives "a; b", and an empty list
// gives "".
std::string join(const std::vector<std::string>& texts, std::string_view separator) {
  std::string joined;
  for (const std::string& text : texts) {
    if (!joined.empty()) joined += separator;
    joined += text;
  }
  return joined;
}

void publish_rebound(Session& session, std::string detail) {
  session.capture->rebound = true;
  publish_status(session, kStateFromPhase, std::move(detail));
}

}  // namespace

// The receiver is dropped even when no capture exists. With one, the next check is set to now +
// 300 ms, replacing any earlier time.
void reopen_source(Session& session, SourceChannel channel) {
  session.source_events[channel].reset();
  if (!session.capture) return;
  ChannelStage& stage = session.capture->stage(channel);
  stop_in_background(session, std::move(stage.source));
  stage.source_lost = true;
  stage.force_reopen = true;
  session.capture->next_rebind_check = session.now() + kReopenDelay;
  publish_status(session, kStateFromPhase);
}

void on_source_closed(Session& session, SourceChannel channel) {
  session.source_events[channel].reset();
  // While stopping, a closed queue is expected, so nothing is re-opened.
  if (!session.capture || session.capture->phase.is(CapturePhase::Kind::Stopping)) return;
  ZARN_WARN(kSessionLogTarget, "source channel closed without an event",
            display("channel", to_string(channel)));
  reopen_source(session, channel);
}

void on_routing_event(Session& session, const RoutingEvent& event) {
  const runtime::Instant now = session.now();
  // Runs even without a capture.
  session.sources->retry_preferred_target_now(now);
  ZARN_INFO(kSessionLogTarget, "routing event", display("event", debug_text(event)));
  if (!session.capture) return;
  Capture& capture = *session.capture;
  const runtime::Instant soon = now + kReopenDelay;
  // Only pulls the check earlier. If one is due in 2 s it moves to 300 ms; if one is due in 100 ms
  // it stays.
  if (!capture.next_rebind_check || soon < *capture.next_rebind_check) {
    capture.next_rebind_check = soon;
  }
  // The last check is backdated by one full 5 s period.
  capture.last_rebind_check = now - kRebindCheckPeriod;
}

[[gnu::hot]] bool no_audio_fallback_check(Session& session, runtime::Instant now) {
  // Skipped while devices are opening or a System re-open job is still pending.
  if (!session.capture || session.device_open_job || session.rebind_jobs[SourceChannel::System]) {
    return false;
  }
  Capture& capture = *session.capture;
  const bool running = capture.phase.is(CapturePhase::Kind::Admitted) ||
                       capture.phase.is(CapturePhase::Kind::Streaming);
  if (capture.fallback_label || !running || capture.privacy.paused()) return false;
  const ChannelStage& mic = capture.stage(SourceChannel::Mic);
  const bool mic_heard =
      mic.first_audio && !mic.source_lost && now - mic.last_audio_at < kMicHeardWithin;
  ChannelStage& system = capture.stage(SourceChannel::System);
  // Any nonzero system audio so far rules the fallback out, as does a system source of any kind
  // but Process.
  if (!mic_heard || system.heard_nonzero || system.description.kind != SourceKind::Process) {
    return false;
  }
  if (!capture.first_admission) return false;
  // Whole seconds on both sides: a configured count too large for a duration must not
  // wrap around and fire at once.
  const auto admitted_for =
      std::chrono::duration_cast<std::chrono::seconds>(now - *capture.first_admission).count();
  if (admitted_for < 0 || static_cast<std::uint64_t>(admitted_for) < session.no_audio_fallback_s) {
    return false;
  }
  // The label stays set until the System re-open it triggers is applied, and while it is set this
  // check returns false.
  capture.fallback_label = kProcessLoopbackLabel;
  session.sources->disable_process_loopback();
  system.force_reopen = true;
  // A check due now, with force_reopen set, makes the next rebind pass re-open the call audio at
  // once.
  capture.next_rebind_check = now;
  return true;
}

void start_source_rebind(Session& session, runtime::Instant now) {
  // While devices are opening, the whole pass is skipped and no retry is scheduled from here.
  if (session.device_open_job) return;
  bool skipped = false;
  for (SourceChannel channel : kSourceChannels) {
    std::optional<RebindJob>& slot = session.rebind_jobs[channel];
    if (slot) {
      skipped = true;
      continue;
    }
    // spawn_reopen_job dereferences the capture, so no job is started without one.
    if (!session.capture) continue;
    // A fresh flag for each job, shared between the job and its slot.
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    runtime::JoinHandle<SetupOutcome> job = spawn_reopen_job(session, channel, cancel, now);
    slot.emplace(RebindJob{std::move(job), std::move(cancel), now + kRebindJobDeadline});
  }
  // A single retry in 1 s covers every channel whose job was still running.
  if (skipped && session.capture) retry_soon(*session.capture, now);
}

void on_rebind_done(Session& session, SourceChannel channel, RebindResult result) {
  std::optional<RebindJob>& slot = session.rebind_jobs[channel];
  if (std::holds_alternative<RebindDeadline>(result)) {
    ZARN_WARN(kSessionLogTarget, "source rebind exceeded its deadline; abandoning it",
              display("channel", to_string(channel)),
              display("deadline_s", kRebindJobDeadline.count()));
    // The job is abandoned without aborting its task, and the channel is forced to re-open 1 s
    // later.
    abandon_setup_job(session, slot, AbortTask::No);
    if (session.capture) {
      session.capture->stage(channel).force_reopen = true;
      retry_soon(*session.capture, session.now());
    }
    return;
  }
  // The slot is freed before the outcome is handled, so the next pass can start a new job for this
  // channel.
  slot.reset();
  runtime::JoinResult<SetupOutcome>& outcome = std::get<0>(result);
  // A job that died is turned into a whole failure with redacted text, then handled like any other
  // failed outcome.
  if (!outcome) {
    SetupOutcome died;
    died.failed = SetupFailure{ErrorCode::Failed, core::redact_tokens(outcome.error().text)};
    on_rebind_failed(session, std::move(died));
    return;
  }
  on_rebind_failed(session, std::move(*outcome));
}

void on_rebind_failed(Session& session, SetupOutcome outcome) {
  // The capture has ended, so the outcome's sources are released in the background and a drain is
  // armed.
  if (!session.capture) {
    release_in_background(session, std::move(outcome));
    arm_drain(session);
    return;
  }
  const runtime::Instant now = session.now();
  Capture& capture = *session.capture;
  // A whole failure sets no force_reopen; it only schedules the retry.
  if (outcome.failed) {
    ZARN_WARN(kSessionLogTarget, "source rebind failed",
              display("detail", core::redact_tokens(outcome.failed->detail)));
    retry_soon(capture, now);
    return;
  }
  std::vector<std::string> changes;
  std::optional<std::string> fallback;
  for (SourceChannel channel : kSourceChannels) {
    SideOutcome& side = outcome.sides[channel];
    if (auto* failed = std::get_if<SetupFailure>(&side)) {
      ZARN_WARN(kSessionLogTarget, "source rebind failed", display("channel", to_string(channel)),
                display("detail", core::redact_tokens(failed->detail)));
      capture.stage(channel).force_reopen = true;
      retry_soon(capture, now);
    } else if (auto* opened = std::get_if<OpenedSource>(&side)) {
      // change_text reads the stage's old description before attach_source replaces it. On the
      // System channel, a pending fallback label turns the message into fallback text and clears
      // the label.
      if (channel == SourceChannel::System && capture.fallback_label) {
        fallback = fallback_text(*capture.fallback_label, opened->description.kind);
        capture.fallback_label.reset();
      } else {
        changes.push_back(
            change_text(channel, capture.stage(channel).description, opened->description));
      }
      attach_source(session, channel, std::move(*opened), now);
    }
  }
  // Changes and a fallback can publish two statuses in one call; the second is made only if the
  // capture still exists.
  if (!changes.empty()) publish_rebound(session, join(changes, "; "));
  if (fallback && session.capture) publish_rebound(session, std::move(*fallback));
}

}  // namespace zarn::host
