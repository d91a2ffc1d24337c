/*
 * Adapts the source selector to the `CaptureServices` interface the session calls.
 * `SelectorServices` holds one selector by value and forwards most calls to it. `copy()` wraps a
 * copy of that selector for a blocking job. `retry_system_source` chains planning, matching and
 * retrying into one answer. `new_source_selector` builds the instance from a platform and a clock.
 */
#include "session/capture_services.hpp"

#include "audio/capture/routing_monitor.hpp"

namespace zarn::host {

namespace {

class SelectorServices final : public CaptureServices {
 public:
  explicit SelectorServices(sources::SourceSelector selector) : selector_(std::move(selector)) {}

  std::shared_ptr<CaptureServices> copy() const override {
    return std::make_shared<SelectorServices>(selector_);
  }

  void reset_source_fallback() override { selector_.reset_source_fallback(); }
  void disable_process_loopback() override { selector_.disable_process_loopback(); }
  void retry_preferred_target_now(runtime::Instant now) override {
    selector_.retry_preferred_target_now(now);
  }

  [[nodiscard]] core::Result<OpenedSource> open_mic_source(
      const std::optional<std::string>& selected) override {
    return selector_.open_mic_source(selected);
  }
  [[nodiscard]] core::Result<OpenedSource> open_system_source(
      const std::optional<std::string>& selected) override {
    return selector_.open_system_source(selected);
  }
  std::optional<std::string> choose_mic_endpoint(
      const std::optional<std::string>& selected) override {
    return selector_.choose_mic_endpoint(selected);
  }
  [[nodiscard]] core::Result<std::optional<OpenedSource>> retry_system_source(
      const SourceDescription& in_use, bool force_reopen,
      const std::optional<std::string>& selected, runtime::Instant now) override {
    // The plan is made for `now`, compared with the source in use, and the resulting action
    // decides whether the preferred target is retried or the source reopened.
    const sources::SystemPlan plan = selector_.plan_system_target(selected, now);
    const sources::SystemAction action = sources::system_target_matches(in_use, force_reopen, plan);
    sources::RetryOutcome outcome = selector_.retry_preferred_target(action, selected, now);
    if (auto* opened = std::get_if<sources::outcome::Opened>(&outcome)) {
      return std::optional<OpenedSource>(std::move(opened->source));
    }
    if (auto* failed = std::get_if<sources::outcome::Failed>(&outcome)) {
      return std::unexpected(std::move(failed->error));
    }
    // Any other outcome means the source in use stays, reported as an empty optional rather than
    // an error.
    return std::optional<OpenedSource>();
  }
  [[nodiscard]] core::Result<RoutingReceiver> start_routing_monitor() override {
    return audio::start_routing_monitor();
  }

  [[nodiscard]] core::Result<std::vector<CaptureEndpointInfo>> list_capture_endpoints() override {
    // Device listings go straight to the platform and touch none of the selection state.
    return selector_.platform().list_capture_endpoints();
  }
  [[nodiscard]] core::Result<std::vector<RenderSessionInfo>> list_render_sessions() override {
    return selector_.platform().list_render_sessions();
  }

 private:
  sources::SourceSelector selector_;
};

}  // namespace

std::shared_ptr<CaptureServices> new_source_selector(
    std::shared_ptr<sources::SourcePlatform> platform, const runtime::Clock& clock) {
  return std::make_shared<SelectorServices>(sources::SourceSelector(std::move(platform), clock));
}

}  // namespace zarn::host
