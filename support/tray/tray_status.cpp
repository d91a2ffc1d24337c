#include "support/tray/tray_status.hpp"

namespace zarn::host {

// Maps each named value to its own name.
std::string_view to_string(TrayStatus status) {
  switch (status) {
    case TrayStatus::Idle:
      return "Idle";
    case TrayStatus::Reconnecting:
      return "Reconnecting";
    case TrayStatus::Capturing:
      return "Capturing";
    case TrayStatus::PausedByTamsel:
      return "PausedByTamsel";
    case TrayStatus::Stopped:
      return "Stopped";
  }
  // Reached only for a value outside the named members, which is shown as "Idle".
  return "Idle";
}

std::string tray_tooltip_text(TrayStatus status) {
  std::string_view text = to_string(status);
  // Only this value's display text differs from its `to_string` name.
  if (status == TrayStatus::PausedByTamsel) text = "Paused by Tamsel";
  return std::string(kTrayTitle) + " \xE2\x80\x94 " + std::string(text);
}

TrayStatusCell make_tray_status_cell() {
  return runtime::LatestValue<TrayStatus>::make(TrayStatus::Idle);
}

}  // namespace zarn::host
