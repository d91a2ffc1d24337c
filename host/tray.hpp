#pragma once

// The tray's side of the host: the status the tooltip shows, the latest-value cell the
// session writes it to, and starting and stopping the tray thread.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "runtime/latest_value.hpp"

namespace zarn::host {

// What the tray tooltip shows. Carries no data.
enum class TrayStatus { Idle, Reconnecting, Capturing, PausedByTamsel, Stopped };

// The value's own name, "Idle" .. "Stopped".
std::string_view to_string(TrayStatus status);
// "Zarn Tavrel — " and the value's text ("Paused by Tamsel" for PausedByTamsel).
std::string tray_tooltip_text(TrayStatus status);

using TrayStatusSender = runtime::LatestValueSender<TrayStatus>;
using TrayStatusReader = runtime::LatestValueReader<TrayStatus>;
using TrayStatusCell = runtime::LatestValueEnds<TrayStatus>;

// A new cell holding Idle: the session gets the sender, the tray the reader.
TrayStatusCell make_tray_status_cell();

// A running tray thread, owned by the host.
class TrayHandle {
 public:
  TrayHandle() = default;

 private:
  friend void stop_tray(TrayHandle handle);
  struct Control;
  std::shared_ptr<Control> control_;
};

// How long start_tray waits for the tray thread to report ready.
inline constexpr auto kTrayReadyTimeout = std::chrono::seconds(2);

// Starts the tray thread with the reading end of the status cell and waits for it to
// report ready. This build has no notification-area window: this returns the error
// "the tray icon is not available in this version", and the host runs on without a tray.
core::Result<TrayHandle> start_tray(TrayStatusReader status);

// Stops a started tray; returns within about 100 ms.
void stop_tray(TrayHandle handle);

}  // namespace zarn::host
