#pragma once

// The bodies of the three source-setup jobs, run on the blocking pool: the device-open
// job of a start and the Mic and System re-open jobs of a rebind. Each checks its cancel
// flag between steps; a cancelled job releases what it opened and reports
// "source setup cancelled".

#include <atomic>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "session/capture.hpp"
#include "session/capture_services.hpp"

namespace zarn::host {

inline constexpr std::string_view kSetupCancelled = "source setup cancelled";

// An error as a setup detail: its text and each cause's, joined by ": ", redacted.
std::string setup_error_detail(const core::Error& error);

// Starts the routing monitor; none when it cannot start (logged: the capture then
// relies on the periodic rebind check).
std::optional<RoutingReceiver> open_routing_monitor(CaptureServices& sources);

// Opens the microphone, the call audio and the routing monitor. A failed microphone
// does not stop the call-audio attempt.
[[nodiscard]] SetupOutcome device_open_job(CaptureServices& sources,
                                           const PerChannel<std::optional<std::string>>& device_ids,
                                           const std::atomic<bool>& cancel);

// What a Mic re-open is asked to do.
struct MicReopen {
  std::optional<std::string> device_id;  // as the start chose it
  std::string endpoint_in_use;
  bool force_reopen = false;
};

// Re-opens the microphone when forced, or when the endpoint it would choose differs
// from the one in use; otherwise the Mic side is not attempted.
[[nodiscard]] SetupOutcome mic_reopen_job(CaptureServices& sources, const MicReopen& request,
                                          const std::atomic<bool>& cancel);

// What a System re-open is asked to do.
struct SystemReopen {
  std::optional<std::string> device_id;
  SourceDescription target_in_use;
  bool force_reopen = false;
  runtime::Instant now{};  // taken once, when the job was started
};

// Re-plans the call audio: a new source when the plan moves away from the one in use.
[[nodiscard]] SetupOutcome system_reopen_job(CaptureServices& sources, const SystemReopen& request,
                                             const std::atomic<bool>& cancel);

}  // namespace zarn::host
