#include "host/session/status.hpp"

namespace zarn::host {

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

void publish_status(Session& session, StatusState state, std::optional<std::string> detail) {
  (void)detail;
  if (!session.capture) return;
  const CaptureState shown = state.value_or(derived_capture_state(*session.capture));
  offer_tray_status(session, tray_status_for(shown));
}

}  // namespace zarn::host
