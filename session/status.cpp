#include "session/status.hpp"

#include <utility>

#include "core/redact.hpp"
#include "core/utc_time.hpp"
#include "native_messaging/outbox.hpp"

namespace zarn::host {

namespace {

// The last chunk arrived less than 2 s ago from a source still in place.
bool delivering(const ChannelStage& stage, runtime::Instant now) {
  return !stage.source_lost && now - stage.last_audio_at < kSilentChannelAfter;
}

SystemSourceKind system_source_kind(SourceKind kind) {
  switch (kind) {
    case SourceKind::Process:
      return SystemSourceKind::ProcessLoopback;
    case SourceKind::SessionEndpoint:
      return SystemSourceKind::SessionEndpoint;
    case SourceKind::Capture:
    case SourceKind::DefaultEndpoint:
      break;
  }
  return SystemSourceKind::DefaultEndpoint;
}

MicStatus mic_status(const Capture& capture, runtime::Instant now) {
  const ChannelStage& mic = capture.stage(SourceChannel::Mic);
  return MicStatus{mic.description.endpoint_id, mic.description.name, mic.level.rms(),
                   channel_health(mic, capture.stage(SourceChannel::System), now)};
}

SystemStatus system_status(const Capture& capture, runtime::Instant now) {
  const ChannelStage& system = capture.stage(SourceChannel::System);
  return SystemStatus{system_source_kind(system.description.kind),
                      system.description.endpoint_id,
                      system.description.name,
                      system.description.pid,
                      system.level.rms(),
                      channel_health(system, capture.stage(SourceChannel::Mic), now)};
}

}  // namespace

CaptureState derived_capture_state(const Capture& capture) {
  switch (capture.phase.kind) {
    case CapturePhase::Kind::Starting:
    case CapturePhase::Kind::AwaitingToken:
      return CaptureState::Starting;
    case CapturePhase::Kind::Admitted:
      return CaptureState::Admitted;
    case CapturePhase::Kind::Streaming:
      return capture.privacy.paused() ? CaptureState::Paused : CaptureState::Streaming;
    case CapturePhase::Kind::Stopping:
      return CaptureState::Stopping;
  }
  return CaptureState::Starting;
}

TrayStatus tray_status_for(CaptureState state) {
  switch (state) {
    case CaptureState::Starting:
    case CaptureState::Admitted:
      return TrayStatus::Reconnecting;
    case CaptureState::Streaming:
      return TrayStatus::Capturing;
    case CaptureState::Paused:
      return TrayStatus::PausedByTamsel;
    case CaptureState::Stopping:
    case CaptureState::Stopped:
    case CaptureState::Error:
      return TrayStatus::Stopped;
  }
  return TrayStatus::Stopped;
}

SourceHealth channel_health(const ChannelStage& stage, const ChannelStage& other,
                            runtime::Instant now) {
  if (stage.source_lost) return SourceHealth::DeviceInvalidated;
  if (stage.no_softphone) return SourceHealth::NoSoftphone;
  if (delivering(other, now) && now - stage.last_audio_at >= kSilentChannelAfter) {
    return SourceHealth::NoPackets;
  }
  return SourceHealth::Ok;
}

void publish_status(Session& session, StatusState state, std::optional<std::string> detail) {
  if (!session.capture) return;
  Capture& capture = *session.capture;
  const runtime::Instant now = session.now();
  Status status;
  status.capture = capture.handle;
  status.session_id = capture.session_id;
  status.generation = capture.privacy.generation();
  status.state = state.value_or(derived_capture_state(capture));
  capture.privacy.issue_status();
  status.privacy = capture.privacy.record();
  status.barrier_pending = session.pending_pause.has_value();
  status.mic = mic_status(capture, now);
  status.system = system_status(capture, now);
  status.rebound = std::exchange(capture.rebound, false);
  status.at = core::utc_time_text();
  if (detail) status.detail = core::redact_tokens(*detail);

  offer_tray_status(session, tray_status_for(status.state));
  send_host_event(*session.host_io, std::move(status));
}

}  // namespace zarn::host
