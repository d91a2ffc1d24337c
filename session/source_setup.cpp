/*
 * Runs the three source-setup job bodies against CaptureServices and turns each open's result into
 * a SideOutcome, with each failure carried as a redacted error detail. Each job checks its cancel
 * flag around its blocking steps. When the flag is set, the job returns a fresh outcome that holds
 * only a failure carrying kSetupCancelled, and the local outcome with anything it had already
 * opened is dropped.
 */
#include "session/source_setup.hpp"

#include "core/log.hpp"
#include "core/redact.hpp"
#include "session/session.hpp"

namespace zarn::host {

namespace {

[[nodiscard]] SetupOutcome cancelled() {
  SetupOutcome outcome;
  // A cancel is reported under ErrorCode::MicOpen for every job, the System re-open included.
  outcome.failed = SetupFailure{ErrorCode::MicOpen, std::string(kSetupCancelled)};
  return outcome;
}

bool is_cancelled(const std::atomic<bool>& cancel) {
  return cancel.load();
}

SideOutcome side_from(core::Result<OpenedSource> opened, ErrorCode code) {
  // The error code comes from the caller: MicOpen for the microphone, NoSoftphone for call audio.
  if (!opened) return SetupFailure{code, setup_error_detail(opened.error())};
  return std::move(*opened);
}

}  // namespace

std::string setup_error_detail(const core::Error& error) {
  return core::redact_tokens(error.full());
}

std::optional<RoutingReceiver> open_routing_monitor(CaptureServices& sources) {
  core::Result<RoutingReceiver> monitor = sources.start_routing_monitor();
  if (!monitor) {
    ZARN_WARN(kSessionLogTarget, "routing notifications unavailable; relying on the 5 s reconcile",
              display("error", monitor.error()));
    // A monitor that cannot start is not an outcome failure; the routing field simply stays empty.
    return std::nullopt;
  }
  return std::move(*monitor);
}

SetupOutcome device_open_job(CaptureServices& sources,
                             const PerChannel<std::optional<std::string>>& device_ids,
                             const std::atomic<bool>& cancel) {
  // Returning `cancelled()` releases the partial outcome, stopping what it opened.
  SetupOutcome outcome;
  if (is_cancelled(cancel)) return cancelled();
  outcome.sides[SourceChannel::Mic] =
      side_from(sources.open_mic_source(device_ids[SourceChannel::Mic]), ErrorCode::MicOpen);
  if (is_cancelled(cancel)) return cancelled();
  outcome.sides[SourceChannel::System] = side_from(
      sources.open_system_source(device_ids[SourceChannel::System]), ErrorCode::NoSoftphone);
  if (is_cancelled(cancel)) return cancelled();
  outcome.routing = open_routing_monitor(sources);
  if (is_cancelled(cancel)) return cancelled();
  return outcome;
}

SetupOutcome mic_reopen_job(CaptureServices& sources, const MicReopen& request,
                            const std::atomic<bool>& cancel) {
  if (is_cancelled(cancel)) return cancelled();
  SetupOutcome outcome;
  bool open = request.force_reopen;
  if (!open) {
    const std::optional<std::string> chosen = sources.choose_mic_endpoint(request.device_id);
    // Having no endpoint to choose counts as unchanged, so the Mic side stays NotAttempted. For
    // example, choosing "mic-2" while "mic-1" is in use triggers the open.
    open = chosen && *chosen != request.endpoint_in_use;
  }
  if (open) {
    outcome.sides[SourceChannel::Mic] =
        side_from(sources.open_mic_source(request.device_id), ErrorCode::MicOpen);
  }
  if (is_cancelled(cancel)) return cancelled();
  return outcome;
}

SetupOutcome system_reopen_job(CaptureServices& sources, const SystemReopen& request,
                               const std::atomic<bool>& cancel) {
  if (is_cancelled(cancel)) return cancelled();
  SetupOutcome outcome;
  core::Result<std::optional<OpenedSource>> retried = sources.retry_system_source(
      request.target_in_use, request.force_reopen, request.device_id, request.now);
  // An error fills the System side with a NoSoftphone failure. A success with no source means the
  // re-plan kept the current target, so the side stays NotAttempted.
  if (!retried) {
    outcome.sides[SourceChannel::System] =
        SetupFailure{ErrorCode::NoSoftphone, setup_error_detail(retried.error())};
  } else if (*retried) {
    outcome.sides[SourceChannel::System] = std::move(**retried);
  }
  if (is_cancelled(cancel)) return cancelled();
  return outcome;
}

}  // namespace zarn::host
