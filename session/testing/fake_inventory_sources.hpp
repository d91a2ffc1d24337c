#pragma once

// Test helper: capture services whose two device listings the test sets (a list, an
// error, or a throw); every other operation fails.

#include <atomic>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "session/capture_services.hpp"

namespace zarn::host::testing {

class FakeInventorySources final : public CaptureServices {
 public:
  core::Result<std::vector<CaptureEndpointInfo>> endpoints = std::vector<CaptureEndpointInfo>{};
  core::Result<std::vector<RenderSessionInfo>> sessions = std::vector<RenderSessionInfo>{};
  std::string throw_text;  // when not empty, the endpoint listing throws this
  std::atomic<int> listings{0};

  // Shares this fake (which the test owns) without owning it.
  std::shared_ptr<CaptureServices> copy() const override {
    return std::shared_ptr<CaptureServices>(std::shared_ptr<CaptureServices>(),
                                            const_cast<FakeInventorySources*>(this));
  }
  void reset_source_fallback() override {}
  void disable_process_loopback() override {}
  void retry_preferred_target_now(runtime::Instant) override {}
  [[nodiscard]] core::Result<OpenedSource> open_mic_source(
      const std::optional<std::string>&) override {
    return core::fail("not in this fake");
  }
  [[nodiscard]] core::Result<OpenedSource> open_system_source(
      const std::optional<std::string>&) override {
    return core::fail("not in this fake");
  }
  std::optional<std::string> choose_mic_endpoint(const std::optional<std::string>&) override {
    return std::nullopt;
  }
  [[nodiscard]] core::Result<std::optional<OpenedSource>> retry_system_source(
      const SourceDescription&, bool, const std::optional<std::string>&,
      runtime::Instant) override {
    return core::fail("not in this fake");
  }
  [[nodiscard]] core::Result<RoutingReceiver> start_routing_monitor() override {
    return core::fail("not in this fake");
  }

  [[nodiscard]] core::Result<std::vector<CaptureEndpointInfo>> list_capture_endpoints() override {
    ++listings;
    if (!throw_text.empty()) throw std::runtime_error(throw_text);
    return endpoints;
  }
  [[nodiscard]] core::Result<std::vector<RenderSessionInfo>> list_render_sessions() override {
    return sessions;
  }
};

}  // namespace zarn::host::testing
