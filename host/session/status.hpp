#pragma once

// Status publication to the page and the tray.

#include <optional>
#include <string>

#include "host/messages/host_event.hpp"
#include "host/session/session.hpp"

namespace zarn::host {

// The state a status reports; none means "derived from the capture's phase".
using StatusState = std::optional<CaptureState>;
inline constexpr StatusState kStateFromPhase = std::nullopt;

// The state of the capture's phase: starting (also while awaiting a token), admitted,
// streaming or paused (the gate closed), stopping. Statuses and reconciliations both
// report it.
CaptureState derived_capture_state(const Capture& capture);
// What the tray shows for a state.
TrayStatus tray_status_for(CaptureState state);

// Publishes the current capture's status to the page and the tray, reading and clearing
// the capture's rebound flag; without a capture nothing is sent and the detail is
// dropped. The channels' levels are not measured yet: they read 0.
void publish_status(Session& session, StatusState state,
                    std::optional<std::string> detail = std::nullopt);

}  // namespace zarn::host
