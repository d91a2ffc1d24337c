#pragma once

// What the tray tooltip shows and the latest-value cell the session writes it to: the
// session loop offers a value at each capture change, the tray reads it on its timer.

#include <string>
#include <string_view>

#include "runtime/latest_value.hpp"

namespace zarn::host {

// The product's name as the tray shows it: window title, tooltip, balloons, menu.
inline constexpr std::string_view kTrayTitle = "Zarn Tavrel";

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

}  // namespace zarn::host
