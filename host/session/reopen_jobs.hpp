#pragma once

// The blocking bodies of the source-setup jobs that re-open one channel of a running
// capture, and the start of the routing monitor for the device-open job. They run on the
// blocking pool and share with the loop only their cancel flag and the selection state.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "host/session/capture.hpp"
#include "host/session/capture_services.hpp"
#include "runtime/clock.hpp"

namespace zarn::host {

// What a cancelled source-setup job ends with.
inline constexpr std::string_view kSetupCancelled = "source setup cancelled";

// The microphone re-open job's input.
struct MicReopenRequest {
  std::shared_ptr<CaptureServices> selector;  // a copy() taken when the job started
  std::optional<std::string> selected;        // the start's microphone choice
  std::string endpoint_in_use;
  bool force_reopen = false;
  CancelFlag cancel;
};

// The call-audio re-open job's input.
struct SystemReopenRequest {
  std::shared_ptr<CaptureServices> selector;  // a copy() taken when the job started
  std::optional<std::string> selected;        // the start's call-audio endpoint choice
  SourceDescription in_use;
  bool force_reopen = false;
  runtime::Instant now;  // the instant the re-plan is made for
  CancelFlag cancel;
};

// An error as a failure detail: its text and each cause's, joined by ": ", with every
// bearer token replaced.
std::string setup_failure_detail(const core::Error& error);

// Re-opens the microphone when forced, or when the endpoint it would choose now is
// another one than the one in use; the System side is not attempted.
SetupOutcome mic_reopen_job(const MicReopenRequest& request);

// Re-plans the call audio and re-opens it when forced or when the plan names another
// target than the one in use; the Mic side is not attempted.
SetupOutcome system_reopen_job(const SystemReopenRequest& request);

// Blocking (up to 10 s). The routing monitor's receiver, or none when it cannot start:
// the capture then relies on the periodic rebind check.
std::optional<RoutingReceiver> open_routing_monitor(CaptureServices& sources);

}  // namespace zarn::host
