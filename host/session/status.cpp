/*
 * Derives the visible capture state from the capture phase and privacy, maps it to a tray status,
 * and publishes a status event. publish_status offers the tray status first, then fills the mic
 * and system endpoint data and health, and sends the event through host_io. Each publish issues a
 * privacy status and consumes the capture's rebound flag.
 */
#include "host/session/status.hpp"

#include <utility>

#include "core/redact.hpp"

namespace zarn::host {

CaptureState derived_capture_state(const Capture& capture) {
  switch (capture.phase.kind) {
    case CapturePhase::Kind::Starting:
    case CapturePhase::Kind::AwaitingToken:
      // AwaitingToken shows as Starting, as does any phase value outside the listed kinds.
      return CaptureState::Starting;
    case CapturePhase::Kind::Admitted:
      return CaptureState::Admitted;
    case CapturePhase::Kind::Streaming:
      // Paused is shown only within Streaming: a privacy pause in an earlier phase still shows
      // that phase.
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
      // Starting and Admitted both show as Reconnecting in the tray, so a capture that is Admitted
      // but not yet Streaming shows Reconnecting, not Capturing.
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

namespace {

SourceHealth stage_health(const ChannelStage& stage) {
  return stage.source_lost ? SourceHealth::DeviceInvalidated : SourceHealth::Ok;
}

}  // namespace

void publish_status(Session& session, StatusState state, std::optional<std::string> detail) {
  // Without a capture nothing is published, not even to the tray.
  if (!session.capture) return;
  Capture& capture = *session.capture;
  // An explicit state wins; an empty one is derived from the phase, so Streaming with privacy
  // paused shows Paused.
  const CaptureState shown = state.value_or(derived_capture_state(capture));
  offer_tray_status(session, tray_status_for(shown));
  // Only what the sources' re-binding reports for now; levels and timing come with the
  // playout stage.
  Status status;
  status.capture = capture.handle;
  status.session_id = capture.session_id;
  status.generation = capture.privacy.generation();
  status.state = shown;
  // issue_status runs on every publish, before the privacy record is taken.
  capture.privacy.issue_status();
  status.privacy = capture.privacy.record();
  const ChannelStage& mic = capture.stage(SourceChannel::Mic);
  status.mic.endpoint_id = mic.description.endpoint_id;
  status.mic.name = mic.description.name;
  status.mic.health = stage_health(mic);
  const ChannelStage& system = capture.stage(SourceChannel::System);
  status.system.endpoint_id = system.description.endpoint_id;
  status.system.name = system.description.name;
  status.system.pid = system.description.pid;
  status.system.health = stage_health(system);
  // The exchange reports a pending rebind once and clears it, so the next status shows false until
  // a rebind sets it again.
  status.rebound = std::exchange(capture.rebound, false);
  // Detail text is token-redacted before it is sent.
  if (detail) status.detail = core::redact_tokens(*detail);
  send_host_event(*session.host_io, std::move(status));
}

}  // namespace zarn::host
