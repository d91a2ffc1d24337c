/*
 * Provides the text forms of sources and the capture services of this build. `to_string` and
 * `debug_text` give the names and debug lines the session logs. `UnavailableCaptureServices` keeps
 * no state. Its three selection calls do nothing, each open, retry, monitor start and listing
 * fails with one fixed message, and `choose_mic_endpoint` returns none. `new_source_selector`
 * hands out a fresh instance of it.
 */
#include "host/session/capture_services.hpp"

#include <fmt/format.h>

#include "core/log.hpp"

namespace zarn::host {

std::string_view to_string(SourceKind kind) {
  switch (kind) {
    case SourceKind::Capture:
      return "capture";
    case SourceKind::Process:
      return "process";
    case SourceKind::SessionEndpoint:
      return "session-endpoint";
    case SourceKind::DefaultEndpoint:
      return "default-endpoint";
  }
  // Reached only by a value outside the enum's four names, which then prints as "capture".
  return "capture";
}

namespace {

std::string optional_debug(const std::optional<std::string>& text) {
  // Renders as `Some("…")` with the text debug-quoted, or `None`, matching the layout of
  // `debug_text`.
  return text ? "Some(" + core::log::debug_quoted(*text) + ")" : "None";
}

}  // namespace

std::string debug_text(const SourceDescription& description) {
  const std::string pid = description.pid ? fmt::format("Some({})", *description.pid) : "None";
  // The doubled braces print literal braces; the kind is always quoted, and the pid is printed
  // bare inside `Some(...)`.
  return fmt::format("SourceDescription {{ endpoint_id: {}, name: {}, pid: {}, kind: \"{}\" }}",
                     core::log::debug_quoted(description.endpoint_id),
                     optional_debug(description.name), pid, to_string(description.kind));
}

namespace {

constexpr std::string_view kCaptureUnavailable = "audio capture is not available in this version";

class UnavailableCaptureServices final : public CaptureServices {
 public:
  // The selection-state calls succeed silently because there is no state to reset, disable or
  // retry.
  void reset_source_fallback() override {}
  void disable_process_loopback() override {}
  void retry_preferred_target_now(runtime::Instant) override {}

  core::Result<OpenedSource> open_mic_source(const std::optional<std::string>&) override {
    return core::fail(std::string(kCaptureUnavailable));
  }
  core::Result<OpenedSource> open_system_source(const std::optional<std::string>&) override {
    return core::fail(std::string(kCaptureUnavailable));
  }
  std::optional<std::string> choose_mic_endpoint(const std::optional<std::string>&) override {
    // No endpoint is offered, which differs from the others in being a plain none rather than a
    // failure.
    return std::nullopt;
  }
  core::Result<std::optional<OpenedSource>> retry_system_source(const SourceDescription&, bool,
                                                                const std::optional<std::string>&,
                                                                runtime::Instant) override {
    return core::fail(std::string(kCaptureUnavailable));
  }
  core::Result<RoutingReceiver> start_routing_monitor() override {
    return core::fail(std::string(kCaptureUnavailable));
  }
  core::Result<std::vector<CaptureEndpointInfo>> list_capture_endpoints() override {
    return core::fail(std::string(kCaptureUnavailable));
  }
  core::Result<std::vector<RenderSessionInfo>> list_render_sessions() override {
    return core::fail(std::string(kCaptureUnavailable));
  }
};

}  // namespace

// Each call makes a separate instance, but none of them holds state, so they behave identically.
std::shared_ptr<CaptureServices> new_source_selector() {
  return std::make_shared<UnavailableCaptureServices>();
}

}  // namespace zarn::host
