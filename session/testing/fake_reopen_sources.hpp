#pragma once

// Test helper: capture services that re-open sources as the test says. Each open hands
// out a fake source whose event queue's sending end the test keeps; the microphone's
// choice and the call audio's re-plan are set by the test, and the calls are counted.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "session/capture_services.hpp"
#include "session/testing/session_fixture.hpp"

namespace zarn::host::testing {

class FakeReopenSources final : public CaptureServices {
 public:
  explicit FakeReopenSources(std::shared_ptr<int> stops) : stops_(std::move(stops)) {}

  // What the next opens give: an endpoint id to open a fake source on, or an error text
  // (with the text of its cause, when given).
  struct Open {
    SourceKind kind = SourceKind::Capture;
    std::string endpoint;
    std::optional<std::string> error;
    std::optional<std::string> cause;
  };
  std::deque<Open> mic_opens;
  std::deque<Open> system_opens;  // used when the call audio is re-opened
  std::optional<std::string> chosen_mic;
  bool system_plan_changes = false;  // the re-plan names another target than the one in use

  int disabled_loopback = 0;
  int retries_now = 0;
  std::vector<bool> system_forced;  // the force flag of each call-audio re-plan
  std::vector<runtime::QueueSender<audio::AudioEvent>> senders;
  int open_calls = 0;
  std::function<void()> on_open;  // runs inside each open, as a device would take time

  // Shares this fake (which the test owns) without owning it.
  std::shared_ptr<CaptureServices> copy() const override {
    return std::shared_ptr<CaptureServices>(std::shared_ptr<CaptureServices>(),
                                            const_cast<FakeReopenSources*>(this));
  }
  void reset_source_fallback() override {}
  void disable_process_loopback() override { ++disabled_loopback; }
  void retry_preferred_target_now(runtime::Instant) override { ++retries_now; }
  [[nodiscard]] core::Result<OpenedSource> open_mic_source(
      const std::optional<std::string>&) override {
    return next(mic_opens);
  }
  [[nodiscard]] core::Result<OpenedSource> open_system_source(
      const std::optional<std::string>&) override {
    return next(system_opens);
  }
  std::optional<std::string> choose_mic_endpoint(const std::optional<std::string>&) override {
    return chosen_mic;
  }
  [[nodiscard]] core::Result<std::optional<OpenedSource>> retry_system_source(
      const SourceDescription&, bool force_reopen, const std::optional<std::string>&,
      runtime::Instant) override {
    system_forced.push_back(force_reopen);
    if (!force_reopen && !system_plan_changes) return std::optional<OpenedSource>();
    core::Result<OpenedSource> opened = next(system_opens);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return std::optional<OpenedSource>(std::move(*opened));
  }
  [[nodiscard]] core::Result<RoutingReceiver> start_routing_monitor() override {
    return core::fail("not in this fake");
  }
  [[nodiscard]] core::Result<std::vector<CaptureEndpointInfo>> list_capture_endpoints() override {
    return std::vector<CaptureEndpointInfo>{};
  }
  [[nodiscard]] core::Result<std::vector<RenderSessionInfo>> list_render_sessions() override {
    return std::vector<RenderSessionInfo>{};
  }

 private:
  [[nodiscard]] core::Result<OpenedSource> next(std::deque<Open>& opens) {
    if (opens.empty()) return core::fail("no source planned");
    Open open = std::move(opens.front());
    opens.pop_front();
    ++open_calls;
    if (on_open) on_open();
    if (open.error && open.cause)
      return std::unexpected(core::Error(*open.cause).context(*open.error));
    if (open.error) return core::fail(*open.error);
    FakeOpened fake = fake_opened(open.kind, open.endpoint, stops_);
    senders.push_back(std::move(fake.events));
    return std::move(fake.opened);
  }

  std::shared_ptr<int> stops_;
};

}  // namespace zarn::host::testing
