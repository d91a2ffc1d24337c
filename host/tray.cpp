/*
 * Names the tray statuses, builds the tooltip text and creates the status cell, which starts at
 * Idle. Starting a tray always fails with a fixed error text, and stopping one only releases the
 * handle's control block.
 */
#include "host/tray.hpp"

namespace zarn::host {

struct TrayHandle::Control {};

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
  // This line is reached only for a value outside the five enumerators, and such a value reads as
  // Idle.
  return "Idle";
}

std::string tray_tooltip_text(TrayStatus status) {
  std::string_view text = to_string(status);
  // PausedByTamsel is the only status whose tooltip text differs from its name.
  if (status == TrayStatus::PausedByTamsel) text = "Paused by Tamsel";
  return "Zarn Tavrel \xE2\x80\x94 " + std::string(text);
}

TrayStatusCell make_tray_status_cell() {
  return runtime::LatestValue<TrayStatus>::make(TrayStatus::Idle);
}

core::Result<TrayHandle> start_tray(TrayStatusReader /*status*/) {
  return core::fail("the tray icon is not available in this version");
}

void stop_tray(TrayHandle handle) {
  handle.control_.reset();
}

}  // namespace zarn::host
