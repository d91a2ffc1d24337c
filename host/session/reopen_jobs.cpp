/*
 * Runs the blocking jobs that re-open one channel of a running capture, and starts the routing
 * monitor. Each job checks its shared cancel flag before and after its blocking work. A cancel at
 * either point replaces the result with a MicOpen failure carrying kSetupCancelled, and anything
 * opened is dropped with the discarded outcome. Errors become failure details with bearer tokens
 * redacted. A routing monitor that cannot start is logged and yields none.
 */
#include "host/session/reopen_jobs.hpp"

#include <utility>

#include "core/log.hpp"
#include "core/redact.hpp"
#include "host/session/session.hpp"

namespace zarn::host {

namespace {

bool cancelled(const CancelFlag& cancel) {
  // The flag is shared with the loop, which sets it when it abandons the job.
  return cancel->load();
}

// The whole job failed because it was cancelled; whatever it opened is released with
// the outcome it drops.
SetupOutcome cancelled_outcome() {
  SetupOutcome outcome;
  outcome.failed = SetupFailure{ErrorCode::MicOpen, std::string(kSetupCancelled)};
  return outcome;
}

SideOutcome opened_or_failed(core::Result<OpenedSource> opened, ErrorCode code) {
  if (!opened) return SetupFailure{code, setup_failure_detail(opened.error())};
  return std::move(*opened);
}

}  // namespace

std::string setup_failure_detail(const core::Error& error) {
  return core::redact_tokens(error.full());
}

SetupOutcome mic_reopen_job(const MicReopenRequest& request) {
  if (cancelled(request.cancel)) return cancelled_outcome();
  SetupOutcome outcome;
  // A forced re-open skips the endpoint choice. Otherwise the mic is re-opened only when a choice
  // exists and differs from the endpoint in use, and no choice means nothing is opened.
  bool open = request.force_reopen;
  if (!open) {
    const std::optional<std::string> chosen =
        request.selector->choose_mic_endpoint(request.selected);
    open = chosen && *chosen != request.endpoint_in_use;
  }
  // When nothing is opened, sides has no Mic entry and the outcome carries no failure.
  if (open) {
    outcome.sides[SourceChannel::Mic] =
        opened_or_failed(request.selector->open_mic_source(request.selected), ErrorCode::MicOpen);
  }
  // Checked again after the open, so a cancel during a slow open still discards the source just
  // opened.
  if (cancelled(request.cancel)) return cancelled_outcome();
  return outcome;
}

SetupOutcome system_reopen_job(const SystemReopenRequest& request) {
  if (cancelled(request.cancel)) return cancelled_outcome();
  SetupOutcome outcome;
  core::Result<std::optional<OpenedSource>> retried = request.selector->retry_system_source(
      request.in_use, request.force_reopen, request.selected, request.now);
  // retry_system_source decides whether a re-open is needed; an empty optional leaves sides
  // without a System entry.
  if (!retried) {
    // A failed re-plan is reported as NoSoftphone rather than as a generic failure.
    outcome.sides[SourceChannel::System] =
        SetupFailure{ErrorCode::NoSoftphone, setup_failure_detail(retried.error())};
  } else if (*retried) {
    outcome.sides[SourceChannel::System] = std::move(**retried);
  }
  if (cancelled(request.cancel)) return cancelled_outcome();
  return outcome;
}

std::optional<RoutingReceiver> open_routing_monitor(CaptureServices& sources) {
  core::Result<RoutingReceiver> monitor = sources.start_routing_monitor();
  // Failure is not fatal: none is returned and the capture proceeds on the periodic checks.
  if (!monitor) {
    ZARN_WARN(kSessionLogTarget, "routing notifications unavailable; relying on the 5 s reconcile",
              display("error", monitor.error()));
    return std::nullopt;
  }
  return std::move(*monitor);
}

}  // namespace zarn::host
