#pragma once

// Status publication: the capture's "tavrel.status" to the page and its `TrayStatus`
// to the tray cell, built from the session's records at that moment.

#include <chrono>
#include <optional>
#include <string>

#include "native_messaging/host_event.hpp"
#include "session/session.hpp"

namespace zarn::host {

// The state a status reports; none means "derived from the capture's phase".
using StatusState = std::optional<CaptureState>;
inline constexpr StatusState kStateFromPhase = std::nullopt;

// A channel whose last chunk is this old is silent.
inline constexpr runtime::Duration kSilentChannelAfter = std::chrono::seconds(2);

// The state of the capture's phase: starting (also while awaiting a token), admitted,
// streaming or paused (the gate closed), stopping. Statuses and reconciliations both
// report it.
CaptureState derived_capture_state(const Capture& capture);
// What the tray shows for a state.
TrayStatus tray_status_for(CaptureState state);

// A channel's health at `now`: "device-invalidated" while its source is lost, else
// "no-softphone" when the call audio fell back for lack of one, else "no-packets" when
// it is silent while the other channel delivers, else "ok".
SourceHealth channel_health(const ChannelStage& stage, const ChannelStage& other,
                            runtime::Instant now);

// Publishes the current capture's status; without a capture nothing is sent (neither
// page nor tray) and the detail is dropped. Every status takes the next status_seq of
// the capture's pause controller and clears the capture's rebound flag; the detail is
// sent with tokens redacted.
void publish_status(Session& session, StatusState state,
                    std::optional<std::string> detail = std::nullopt);

}  // namespace zarn::host
