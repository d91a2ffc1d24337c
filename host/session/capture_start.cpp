/*
 * Handles the page's start request, the end of the device-open job, and the setup of a capture's
 * session state. In this build `start_capture` always answers with an error, and
 * `on_devices_opened` releases whatever the job opened and also answers "failed".
 * `new_channel_stage` and `begin_capture` build a `Capture` from opened sources, moving their
 * event queues into the session. `arm_status_tick` schedules the status timer.
 */
#include "host/session/capture_start.hpp"

#include "audio/convert.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "host/session/background_work.hpp"
#include "host/session/drain.hpp"
#include "host/session/intake.hpp"
#include "host/session/rebind.hpp"
#include "host/session/source_control.hpp"

namespace zarn::host {

void start_capture(Session& session, const Start& start) {
  // Checks run in a fixed order: a start that is not paused is refused first, then a busy session,
  // then a host outside the allowlist. Only a request passing all three gets the final "failed".
  if (!start.paused) {
    send_ack_error(session, start.request_id, ErrorCode::StaleFloor,
                   "legacy starts must be paused");
    return;
  }
  // An existing capture, a start still opening devices, or a drain in progress each count as busy.
  if (session.capture || session.pending_start || session.drain) {
    send_ack_error(session, start.request_id, ErrorCode::Busy, "a capture already exists");
    return;
  }
  if (!api_host_allowed(session.allowlist, start.api_host)) {
    ZARN_WARN(kSessionLogTarget, "start refused: api_host not in allowlist",
              debug("api_host", start.api_host));
    send_ack_error(session, start.request_id, ErrorCode::ApiHostNotAllowed,
                   "api_host not in allowlist");
    return;
  }
  // A request that passes every check still fails, because this build cannot capture.
  send_ack_error(session, start.request_id, ErrorCode::Failed,
                 "capture is not available in this version");
}

void on_devices_opened(Session& session, runtime::JoinResult<SetupOutcome> outcome) {
  // Any device-open job still recorded is cancelled both through its shared flag and by aborting
  // the task, and then forgotten.
  if (session.device_open_job) {
    session.device_open_job->cancel->store(true);
    session.device_open_job->job.abort();
    session.device_open_job.reset();
  }
  std::optional<PendingStart> start = std::exchange(session.pending_start, std::nullopt);
  if (!start) {
    // With no start waiting, a successful outcome is treated as the result of a rebind and goes to
    // `on_rebind_failed`.
    if (outcome) on_rebind_failed(session, std::move(*outcome));
    return;
  }
  // Opened devices are released off the loop, since stopping sources blocks; the page then sees
  // the tray as stopped, gets a "failed" answer, and a drain is armed.
  if (outcome) release_in_background(session, std::move(*outcome));
  offer_tray_status(session, TrayStatus::Stopped);
  send_ack_error(session, start->request_id, ErrorCode::Failed,
                 "capture is not available in this version");
  arm_drain(session);
}

ChannelStage new_channel_stage(OpenedSource& source, runtime::Instant start) {
  ChannelStage stage;
  stage.description = source.description;
  // Ownership of the running source moves into the stage; `source.source` is left empty, while the
  // description is copied.
  stage.source = std::move(source.source);
  stage.softphone_name = source.softphone_name;
  stage.no_softphone = source.no_softphone;
  stage.started_at = start;
  stage.last_audio_at = start;
  return stage;
}

Capture begin_capture(Session& session, OpenedSource mic, OpenedSource system,
                      std::optional<RoutingReceiver> routing, core::Uuid session_id,
                      std::string api_host, std::optional<std::string> mic_device_id,
                      std::optional<std::string> system_device_id) {
  const runtime::Instant start = session.now();
  // Each receiver slot is reset before the new one is placed, so any queue from an earlier capture
  // is released first.
  session.source_events[SourceChannel::Mic].reset();
  session.source_events[SourceChannel::Mic].emplace(std::move(mic.events));
  session.source_events[SourceChannel::System].reset();
  session.source_events[SourceChannel::System].emplace(std::move(system.events));
  // Routing is cleared even when no new receiver is given, leaving the session without routing
  // events.
  session.routing.reset();
  if (routing) session.routing.emplace(std::move(*routing));

  Capture capture(new_channel_stage(mic, start), new_channel_stage(system, start), start);
  capture.session_id = session_id;
  capture.api_host = std::move(api_host);
  capture.device_ids[SourceChannel::Mic] = std::move(mic_device_id);
  capture.device_ids[SourceChannel::System] = std::move(system_device_id);
  capture.playout_delay = session.learned_playout_delay;
  // The delay is counted in samples at `kPipelineRate`; the log converts it to whole milliseconds,
  // so a delay of a quarter of that rate logs 250.
  if (capture.playout_delay != 0) {
    ZARN_INFO(kSessionLogTarget, "capture starts with the playout delay the last capture learned",
              display("playout_ms", capture.playout_delay * 1000 / audio::kPipelineRate));
  }
  return capture;
}

void arm_status_tick(Session& session) {
  // The first status tick comes one period from now, and ticks missed while the loop is busy are
  // delayed rather than bunched.
  session.status_tick.emplace(session.now() + kStatusTickPeriod, kStatusTickPeriod,
                              MissedTicks::Delay);
}

}  // namespace zarn::host
