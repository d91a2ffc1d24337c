/*
 * Starts a capture in two halves around a blocking device-open job. `start_capture` refuses a
 * start that is not paused, a busy session and a disallowed api host. Otherwise it resets the
 * selection state, records a `PendingStart`, offers Reconnecting and spawns the job. When the
 * job's result arrives, `on_devices_opened` clears the job record and takes the pending start.
 * Without a pending start the result belongs to a rebind. A failure refuses the start, releases
 * what opened and arms a drain. Otherwise the capture is built, given its socket and status tick,
 * and answered.
 */
#include "session/capture_start.hpp"

#include "core/audio_frame.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "session/background_work.hpp"
#include "session/drain.hpp"
#include "session/intake.hpp"
#include "session/rebind.hpp"
#include "session/socket_link.hpp"
#include "session/source_control.hpp"
#include "session/source_setup.hpp"
#include "session/status.hpp"

namespace zarn::host {

void start_capture(Session& session, const Start& start) {
  if (!start.paused) {
    send_ack_error(session, start.request_id, ErrorCode::StaleFloor,
                   "legacy starts must be paused");
    return;
  }
  // An active drain also blocks a start, since sources from an earlier attempt may still be held.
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
  // The reset comes before the job copies the services, so the job sees fresh selection state.
  session.sources->reset_source_fallback();
  PendingStart pending;
  pending.request_id = start.request_id;
  pending.token = start.token;
  pending.api_host = start.api_host;
  // Only the microphone choice comes from the request; the system entry stays as `PendingStart`
  // constructs it.
  pending.device_ids[SourceChannel::Mic] = start.mic_device_id;
  pending.session_id = start.session_id;
  session.pending_start.emplace(std::move(pending));
  offer_tray_status(session, TrayStatus::Reconnecting);
  spawn_device_open_job(session);
}

void spawn_device_open_job(Session& session) {
  // The copy shares the selection state that reset_source_fallback just made.
  std::shared_ptr<CaptureServices> sources = session.sources->copy();
  PerChannel<std::optional<std::string>> device_ids = session.pending_start->device_ids;
  // The flag is shared by the job and its record, so a superseded job can be told to stop.
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  runtime::JoinHandle<SetupOutcome> job = spawn_blocking(
      session.blocking(),
      [sources = std::move(sources), device_ids = std::move(device_ids), cancel](std::stop_token) {
        return device_open_job(*sources, device_ids, *cancel);
      });
  // A job already running is replaced: its flag is set and its handle aborted after the new job is
  // spawned.
  if (session.device_open_job) {
    session.device_open_job->cancel->store(true);
    session.device_open_job->job.abort();
  }
  session.device_open_job = DeviceOpenJob{std::move(job), std::move(cancel)};
}

namespace {

// The error a failed outcome reports: the job's, else the Mic side's, else the System
// side's; none when both sides opened.
[[nodiscard]] std::optional<SetupFailure> setup_failure(const SetupOutcome& outcome) {
  // The job-level failure takes priority over either side's failure.
  if (outcome.failed) return outcome.failed;
  for (SourceChannel channel : kSourceChannels) {
    if (const auto* failed = std::get_if<SetupFailure>(&outcome.sides[channel])) return *failed;
  }
  return std::nullopt;
}

void refuse_start(Session& session, const PendingStart& start, SetupFailure failure,
                  SetupOutcome outcome) {
  offer_tray_status(session, TrayStatus::Stopped);
  send_redacted_event(session, start.request_id, failure.code, std::move(failure.detail));
  release_in_background(session, std::move(outcome));
  // Nothing starts until what did open is released, or the drain gives up on it.
  arm_drain(session);
}

void begin_started_capture(Session& session, PendingStart start, SetupOutcome outcome) {
  // This is reached only when `setup_failure` found none, so both sides are expected to hold an
  // `OpenedSource`; `std::get` throws otherwise.
  OpenedSource& mic = std::get<OpenedSource>(outcome.sides[SourceChannel::Mic]);
  OpenedSource& system = std::get<OpenedSource>(outcome.sides[SourceChannel::System]);
  Capture capture =
      begin_capture(session, std::move(mic), std::move(system), std::move(outcome.routing),
                    start.session_id, std::move(start.api_host),
                    start.device_ids[SourceChannel::Mic], start.device_ids[SourceChannel::System]);
  // The socket is opened on the local Capture before it moves into the session.
  open_server_socket(session, capture, std::move(start.token));
  session.capture.emplace(std::move(capture));
  // The status tick is armed only once the session holds the capture.
  arm_status_tick(session);
  const Capture& started = *session.capture;
  ZARN_INFO(kSessionLogTarget, "capture started", display("capture", started.handle),
            display("session", started.session_id.to_string()));
  send_command_reply(session, start.request_id, started.handle, started.privacy.generation());
  publish_status(session, kStateFromPhase);
}

}  // namespace

void on_devices_opened(Session& session, runtime::JoinResult<SetupOutcome> outcome) {
  // The finished job's record is cleared so a later start or rebind begins with none.
  if (session.device_open_job) {
    session.device_open_job->cancel->store(true);
    session.device_open_job->job.abort();
    session.device_open_job.reset();
  }
  // A job that died without an outcome becomes a MicOpen failure carrying its redacted error text.
  if (!outcome) {
    SetupOutcome died;
    died.failed = SetupFailure{ErrorCode::MicOpen, core::redact_tokens(outcome.error().text)};
    outcome = std::move(died);
  }
  std::optional<PendingStart> start = std::exchange(session.pending_start, std::nullopt);
  // With no pending start, the job was a rebind's and its outcome goes there.
  if (!start) {
    on_rebind_failed(session, std::move(*outcome));
    return;
  }
  if (std::optional<SetupFailure> failure = setup_failure(*outcome)) {
    refuse_start(session, *start, std::move(*failure), std::move(*outcome));
    return;
  }
  begin_started_capture(session, std::move(*start), std::move(*outcome));
}

ChannelStage new_channel_stage(OpenedSource& source, runtime::Instant start) {
  ChannelStage stage;
  stage.description = source.description;
  // The source and its events are moved out, leaving the `OpenedSource` moved-from.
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
  // Each receiver is reset before the new one is placed, so the previous capture's queue is
  // released first.
  session.source_events[SourceChannel::Mic].reset();
  session.source_events[SourceChannel::Mic].emplace(std::move(mic.events));
  session.source_events[SourceChannel::System].reset();
  session.source_events[SourceChannel::System].emplace(std::move(system.events));
  // Routing is cleared even when no new receiver comes, releasing the old monitor.
  session.routing.reset();
  if (routing) session.routing.emplace(std::move(*routing));

  Capture capture(new_channel_stage(mic, start), new_channel_stage(system, start), start);
  capture.session_id = session_id;
  capture.api_host = std::move(api_host);
  capture.device_ids[SourceChannel::Mic] = std::move(mic_device_id);
  capture.device_ids[SourceChannel::System] = std::move(system_device_id);
  // This is the delay `end_capture` learned from the previous capture, or whatever the session
  // started with.
  capture.playout_delay = session.learned_playout_delay;
  if (capture.playout_delay != 0) {
    ZARN_INFO(kSessionLogTarget, "capture starts with the playout delay the last capture learned",
              display("playout_ms", capture.playout_delay * 1000 / core::kPipelineSampleRate));
  }
  return capture;
}

void arm_status_tick(Session& session) {
  // The first tick falls one period after now, and missed ticks are delayed rather than bunched.
  session.status_tick.emplace(session.now() + kStatusTickPeriod, kStatusTickPeriod,
                              MissedTicks::Delay);
}

}  // namespace zarn::host
