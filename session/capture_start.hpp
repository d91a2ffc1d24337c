#pragma once

// The start of a capture: the page's "tavrel.start" checked and kept while a job opens
// the devices, then the capture begun, or the start refused.

#include <optional>
#include <string>

#include "native_messaging/page_command.hpp"
#include "session/session.hpp"

namespace zarn::host {

// "tavrel.start" after the intake's gates: refused "stale-floor" unless paused, "busy"
// while a capture, a start or a drain exists, "api-host-not-allowed" for a host outside
// the allowlist. Otherwise kept as the pending start while a job opens the devices;
// nothing is acknowledged before they are open.
void start_capture(Session& session, const Start& start);

// Starts the device-open job for the pending start on the blocking pool, cancelling
// and letting go of an earlier one.
void spawn_device_open_job(Session& session);

// The device-open job's outcome (or its death). When both sources opened the capture
// begins: its socket opens, the start is acknowledged with generation 1 and the first
// status ("starting") follows. Otherwise the start is refused with the first failure
// (the job's, the microphone's, the call audio's) and what did open is released behind
// a privacy drain, during which further starts are "busy". Without a pending start the
// outcome is handed to the rebind.
void on_devices_opened(Session& session, runtime::JoinResult<SetupOutcome> outcome);

// A channel stage over an opened source, its timeline starting at `start`.
ChannelStage new_channel_stage(OpenedSource& source, runtime::Instant start);

// A new capture over the two opened sources, paused, gate closed at epoch 0, pause
// generation 1, starting with the learned playout delay. The sources' receivers and the
// routing receiver replace the session's.
Capture begin_capture(Session& session, OpenedSource mic, OpenedSource system,
                      std::optional<RoutingReceiver> routing, core::Uuid session_id,
                      std::string api_host, std::optional<std::string> mic_device_id,
                      std::optional<std::string> system_device_id);

// How often the page is sent the capture's status (levels, counters): once a second, as
// the page protocol fixes it.
inline constexpr runtime::Duration kStatusTickPeriod = std::chrono::seconds(1);

// (Re)arms the status tick: first 1 s from now, then every 1 s, a late tick delaying the
// following ones.
void arm_status_tick(Session& session);

}  // namespace zarn::host
