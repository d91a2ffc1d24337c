#pragma once

// Test helper: capture services whose microphone, call audio and routing monitor open
// or fail as the test says. Opened sources are FakeSources counting their stops in
// `stops`; the sending ends of their event queues stay with the test.

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "session/capture_services.hpp"
#include "session/testing/session_fixture.hpp"

namespace zarn::host::testing {

class FakeSetupSources final : public CaptureServices {
 public:
  // When set, the open fails with this error; otherwise it opens a FakeSource.
  std::optional<core::Error> mic_error;
  std::optional<core::Error> system_error;
  std::optional<core::Error> routing_error;
  std::string mic_throw;                // when not empty, opening the microphone throws this
  std::function<void()> on_mic_opened;  // runs after the microphone opened

  std::shared_ptr<int> stops = std::make_shared<int>(0);
  int resets = 0;
  std::vector<std::optional<std::string>> mic_requests;
  std::vector<runtime::QueueSender<audio::AudioEvent>> event_senders;
  std::vector<runtime::QueueSender<RoutingEvent>> routing_senders;

  // Shares this fake (which the test owns) without owning it.
  std::shared_ptr<CaptureServices> copy() const override {
    return std::shared_ptr<CaptureServices>(std::shared_ptr<CaptureServices>(),
                                            const_cast<FakeSetupSources*>(this));
  }
  void reset_source_fallback() override { ++resets; }
  void disable_process_loopback() override {}
  void retry_preferred_target_now(runtime::Instant) override {}
  [[nodiscard]] core::Result<OpenedSource> open_mic_source(
      const std::optional<std::string>& id) override {
    mic_requests.push_back(id);
    if (!mic_throw.empty()) throw std::runtime_error(mic_throw);
    core::Result<OpenedSource> opened = open(mic_error, SourceKind::Capture, "mic-1");
    if (opened && on_mic_opened) on_mic_opened();
    return opened;
  }
  [[nodiscard]] core::Result<OpenedSource> open_system_source(
      const std::optional<std::string>&) override {
    return open(system_error, SourceKind::Process, "spk-1");
  }
  std::optional<std::string> choose_mic_endpoint(const std::optional<std::string>&) override {
    return std::nullopt;
  }
  [[nodiscard]] core::Result<std::optional<OpenedSource>> retry_system_source(
      const SourceDescription&, bool, const std::optional<std::string>&,
      runtime::Instant) override {
    return std::optional<OpenedSource>();
  }
  [[nodiscard]] core::Result<RoutingReceiver> start_routing_monitor() override {
    if (routing_error) return std::unexpected(*routing_error);
    auto [sender, receiver] = runtime::BoundedQueue<RoutingEvent>::make(kRoutingQueueCapacity);
    routing_senders.push_back(std::move(sender));
    return std::move(receiver);
  }
  [[nodiscard]] core::Result<std::vector<CaptureEndpointInfo>> list_capture_endpoints() override {
    return std::vector<CaptureEndpointInfo>{};
  }
  [[nodiscard]] core::Result<std::vector<RenderSessionInfo>> list_render_sessions() override {
    return std::vector<RenderSessionInfo>{};
  }

 private:
  [[nodiscard]] core::Result<OpenedSource> open(const std::optional<core::Error>& error,
                                                SourceKind kind, std::string endpoint) {
    if (error) return std::unexpected(*error);
    FakeOpened opened = fake_opened(kind, std::move(endpoint), stops);
    event_senders.push_back(std::move(opened.events));
    return std::move(opened.opened);
  }
};

}  // namespace zarn::host::testing
