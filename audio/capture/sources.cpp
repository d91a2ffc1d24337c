/*
 * Provides capture sources over audio endpoints: the microphone and the loopback of a render
 * endpoint. Both are served by one `EndpointSource` class. A start stops any running stream and
 * spawns a capture thread that opens the endpoint client. It then logs the result and keeps the
 * stream together with its `CaptureInfo`. Helpers render kinds and descriptions as text and stop
 * or keep streams. A description names the real endpoint once a start has succeeded, and otherwise
 * the requested or default id.
 */
#include "audio/capture/sources.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "audio/capture/endpoint_client.hpp"
#include "core/log.hpp"

namespace zarn::audio {
namespace {

constexpr auto kCaptureTarget = "tavrel_audio::windows::capture";
constexpr auto kLoopbackTarget = "tavrel_audio::windows::loopback";

std::string_view bool_text(bool value) {
  return value ? "true" : "false";
}

// The endpoint id a source names: the real one once a start has succeeded, else the one
// it was asked for, else the made-up default id.
std::string described_endpoint_id(const std::optional<CaptureInfo>& info,
                                  const std::optional<std::string>& requested,
                                  std::string_view default_id) {
  if (info) return info->endpoint_id;
  if (requested) return *requested;
  return std::string(default_id);
}

std::string described_name(const std::optional<CaptureInfo>& info) {
  return info ? info->name : std::string();
}

}  // namespace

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
  // Reached only for a value outside the listed enumerators, which is then named as capture.
  return "capture";
}

std::string debug_text(const SourceDescription& description) {
  const std::string pid =
      description.pid ? fmt::format("Some({})", *description.pid) : std::string("None");
  // The doubled braces are literal braces in fmt format strings.
  return fmt::format("SourceDescription {{ endpoint_id: {}, name: {}, pid: {}, kind: {} }}",
                     core::log::debug_quoted(description.endpoint_id),
                     core::log::debug_quoted(description.name), pid,
                     core::log::debug_quoted(to_string(description.kind)));
}

void stop_stream_source(std::optional<CaptureStream>& stream) {
  if (!stream) return;
  // The member is emptied before `stop` runs, so a repeated stop, such as the destructor's after
  // an explicit stop, finds nothing to stop.
  std::optional<CaptureStream> running = std::exchange(stream, std::nullopt);
  running->stop();
}

AudioEventQueue::Receiver keep_started_stream(StartedCapture started,
                                              std::optional<CaptureInfo>& info,
                                              std::optional<CaptureStream>& stream) {
  // The info is replaced only on a successful start, so a failed start leaves the previous info in
  // place.
  info = std::move(started.info);
  stream.emplace(std::move(started.stream));
  return std::move(started.events);
}

// --- Endpoint sources ------------------------------------------------------------------

namespace {

// A stream over an audio endpoint: the microphone (a capture endpoint, kind Capture) or
// the loopback of a render endpoint (kind SessionEndpoint or DefaultEndpoint).
class EndpointSource final : public CaptureSource {
 public:
  EndpointSource(std::optional<std::string> endpoint_id, CaptureOptions options, bool loopback,
                 SourceKind kind)
      : requested_(std::move(endpoint_id)), options_(options), loopback_(loopback), kind_(kind) {}
  ~EndpointSource() override { stop(); }

  core::Result<AudioEventQueue::Receiver> start() override {
    // Any running stream is stopped first, so calling `start` again restarts the capture.
    stop_stream_source(stream_);
    auto started = spawn_capture_thread(
        loopback_ ? "zarn-endpoint-loopback" : "zarn-mic-capture", options_, kCaptureReportTimeout,
        [id = requested_, loopback = loopback_] {
          return open_endpoint_client(
              id, loopback ? platform::DataFlow::Render : platform::DataFlow::Capture, loopback);
        });
    // On failure the stream stays empty, because it was already stopped above.
    if (!started) return std::unexpected(std::move(started.error()));
    const CaptureInfo& info = started->info;
    if (loopback_) {
      ZARN_INFO(kLoopbackTarget, "endpoint loopback started", display("endpoint", info.endpoint_id),
                debug("name", info.name), display("autoconvert", bool_text(info.autoconvert)),
                display("layout", debug_text(info.layout)),
                display("position_rate", info.position_rate), display("kind", to_string(kind_)));
    } else {
      ZARN_INFO(kCaptureTarget, "mic capture started", display("endpoint", info.endpoint_id),
                debug("name", info.name), display("autoconvert", bool_text(info.autoconvert)),
                display("layout", debug_text(info.layout)),
                display("position_rate", info.position_rate));
    }
    return keep_started_stream(std::move(*started), info_, stream_);
  }

  void stop() override { stop_stream_source(stream_); }

  SourceDescription describe() const override {
    return SourceDescription{
        described_endpoint_id(info_, requested_,
                              loopback_ ? kDefaultRenderEndpointId : kDefaultCaptureEndpointId),
        described_name(info_), std::nullopt, kind_};
  }

 private:
  std::optional<std::string> requested_;
  std::optional<CaptureInfo> info_;
  CaptureOptions options_;
  std::optional<CaptureStream> stream_;
  bool loopback_;  // a render endpoint's loopback, else a capture endpoint
  SourceKind kind_;
};

}  // namespace

// A microphone source always has kind `Capture` and never uses loopback.
std::unique_ptr<CaptureSource> CaptureSource::microphone(std::optional<std::string> endpoint_id,
                                                         CaptureOptions options) {
  return std::make_unique<EndpointSource>(std::move(endpoint_id), options, false,
                                          SourceKind::Capture);
}

std::unique_ptr<CaptureSource> CaptureSource::endpoint_loopback(
    std::optional<std::string> endpoint_id, CaptureOptions options, SourceKind kind) {
  // The caller chooses the kind, either `SessionEndpoint` or `DefaultEndpoint`.
  return std::make_unique<EndpointSource>(std::move(endpoint_id), options, true, kind);
}

}  // namespace zarn::audio
