/*
 * Binds SourcePlatform to the audio capture library. Each override forwards to the matching
 * library function, and audio_source_platform hands out an instance behind a shared pointer.
 * Microphone and endpoint loopback sources come from CaptureSource factories, while process
 * loopback builds a ProcessLoopbackSource for the given pid.
 */
#include "session/sources/source_platform.hpp"

#include "audio/capture/process_loopback.hpp"

namespace zarn::host::sources {

namespace {

class AudioSourcePlatform final : public SourcePlatform {
 public:
  [[nodiscard]] core::Result<std::vector<audio::AudioEndpoint>> list_capture_endpoints() override {
    return audio::list_capture_endpoints();
  }
  [[nodiscard]] core::Result<std::vector<audio::AudioEndpoint>> list_render_endpoints() override {
    return audio::list_render_endpoints();
  }
  [[nodiscard]] core::Result<audio::RenderDefaultIds> render_default_ids() override {
    return audio::render_default_ids();
  }
  [[nodiscard]] core::Result<std::vector<std::string>> list_active_render_sessions() override {
    return audio::list_active_render_sessions();
  }
  [[nodiscard]] core::Result<std::vector<audio::RenderSession>> list_render_sessions() override {
    return audio::list_render_sessions();
  }
  std::optional<audio::RenderSession> find_softphone_session() override {
    // The softphone is searched for by the library's kSoftphoneImageNames list.
    return audio::find_softphone_session(audio::kSoftphoneImageNames);
  }
  bool process_loopback_os_supported() override { return audio::process_loopback_os_supported(); }

  std::unique_ptr<audio::CaptureSource> make_mic_source(std::optional<std::string> endpoint_id,
                                                        audio::CaptureOptions options) override {
    return audio::CaptureSource::microphone(std::move(endpoint_id), options);
  }
  std::unique_ptr<audio::CaptureSource> make_endpoint_loopback_source(
      std::optional<std::string> endpoint_id, audio::CaptureOptions options,
      audio::SourceKind kind) override {
    return audio::CaptureSource::endpoint_loopback(std::move(endpoint_id), options, kind);
  }
  std::unique_ptr<audio::CaptureSource> make_process_loopback_source(
      std::uint32_t pid, audio::CaptureOptions options) override {
    // As with the other two makers, the new source does nothing until it is started.
    return std::make_unique<audio::ProcessLoopbackSource>(pid, options);
  }
};

}  // namespace

// Each call makes a new instance; the class holds no state of its own.
std::shared_ptr<SourcePlatform> audio_source_platform() {
  return std::make_shared<AudioSourcePlatform>();
}

}  // namespace zarn::host::sources
