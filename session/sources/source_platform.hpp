#pragma once

// The device operations that source selection builds on: the inventory lookups and the
// making of the three kinds of source. `audio_source_platform` gives the real ones (the
// audio capture library); tests give scripted ones.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture/inventory.hpp"
#include "audio/capture/opened_client.hpp"
#include "audio/capture/render_sessions.hpp"
#include "audio/capture/sources.hpp"
#include "core/error.hpp"

namespace zarn::host::sources {

// Blocking, except the three make_* (a new source is idle until started).
class SourcePlatform {
 public:
  virtual ~SourcePlatform() = default;

  [[nodiscard]] virtual core::Result<std::vector<audio::AudioEndpoint>>
  list_capture_endpoints() = 0;
  [[nodiscard]] virtual core::Result<std::vector<audio::AudioEndpoint>> list_render_endpoints() = 0;
  [[nodiscard]] virtual core::Result<audio::RenderDefaultIds> render_default_ids() = 0;
  [[nodiscard]] virtual core::Result<std::vector<std::string>> list_active_render_sessions() = 0;
  [[nodiscard]] virtual core::Result<std::vector<audio::RenderSession>> list_render_sessions() = 0;
  // The softphone's render session (softphone image names), none on any failure.
  virtual std::optional<audio::RenderSession> find_softphone_session() = 0;
  virtual bool process_loopback_os_supported() = 0;

  virtual std::unique_ptr<audio::CaptureSource> make_mic_source(
      std::optional<std::string> endpoint_id, audio::CaptureOptions options) = 0;
  virtual std::unique_ptr<audio::CaptureSource> make_endpoint_loopback_source(
      std::optional<std::string> endpoint_id, audio::CaptureOptions options,
      audio::SourceKind kind) = 0;
  virtual std::unique_ptr<audio::CaptureSource> make_process_loopback_source(
      std::uint32_t pid, audio::CaptureOptions options) = 0;
};

std::shared_ptr<SourcePlatform> audio_source_platform();

}  // namespace zarn::host::sources
