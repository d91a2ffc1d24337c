#include "audio/capture/sources.hpp"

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
  return "capture";
}

std::string debug_text(const SourceDescription& description) {
  const std::string pid =
      description.pid ? fmt::format("Some({})", *description.pid) : std::string("None");
  return fmt::format("SourceDescription {{ endpoint_id: {}, name: {}, pid: {}, kind: {} }}",
                     core::log::debug_quoted(description.endpoint_id),
                     core::log::debug_quoted(description.name), pid,
                     core::log::debug_quoted(to_string(description.kind)));
}

void stop_stream_source(std::optional<CaptureStream>& stream) {
  if (!stream) return;
  std::optional<CaptureStream> running = std::exchange(stream, std::nullopt);
  running->stop();
}

AudioEventQueue::Receiver keep_started_stream(StartedCapture started,
                                              std::optional<CaptureInfo>& info,
                                              std::optional<CaptureStream>& stream) {
  info = std::move(started.info);
  stream.emplace(std::move(started.stream));
  return std::move(started.events);
}

// --- MicSource --------------------------------------------------------------------------

MicSource::MicSource(std::optional<std::string> endpoint_id, CaptureOptions options)
    : requested_(std::move(endpoint_id)), options_(options) {}

MicSource::~MicSource() {
  stop();
}

core::Result<AudioEventQueue::Receiver> MicSource::start() {
  stop_stream_source(stream_);
  auto started = spawn_capture_thread(
      "zarn-mic-capture", options_, kCaptureReportTimeout,
      [id = requested_] { return open_endpoint_client(id, platform::DataFlow::Capture, false); });
  if (!started) return std::unexpected(std::move(started.error()));
  const CaptureInfo& info = started->info;
  ZARN_INFO(kCaptureTarget, "mic capture started", display("endpoint", info.endpoint_id),
            debug("name", info.name), display("autoconvert", bool_text(info.autoconvert)),
            display("layout", debug_text(info.layout)),
            display("position_rate", info.position_rate));
  return keep_started_stream(std::move(*started), info_, stream_);
}

void MicSource::stop() {
  stop_stream_source(stream_);
}

SourceDescription MicSource::describe() const {
  return SourceDescription{described_endpoint_id(info_, requested_, kDefaultCaptureEndpointId),
                           described_name(info_), std::nullopt, SourceKind::Capture};
}

// --- EndpointLoopbackSource -------------------------------------------------------------

EndpointLoopbackSource::EndpointLoopbackSource(std::optional<std::string> endpoint_id,
                                               CaptureOptions options, SourceKind kind)
    : requested_(std::move(endpoint_id)), options_(options), kind_(kind) {}

EndpointLoopbackSource::~EndpointLoopbackSource() {
  stop();
}

core::Result<AudioEventQueue::Receiver> EndpointLoopbackSource::start() {
  stop_stream_source(stream_);
  auto started = spawn_capture_thread(
      "zarn-endpoint-loopback", options_, kCaptureReportTimeout,
      [id = requested_] { return open_endpoint_client(id, platform::DataFlow::Render, true); });
  if (!started) return std::unexpected(std::move(started.error()));
  const CaptureInfo& info = started->info;
  ZARN_INFO(kLoopbackTarget, "endpoint loopback started", display("endpoint", info.endpoint_id),
            debug("name", info.name), display("autoconvert", bool_text(info.autoconvert)),
            display("layout", debug_text(info.layout)),
            display("position_rate", info.position_rate), display("kind", to_string(kind_)));
  return keep_started_stream(std::move(*started), info_, stream_);
}

void EndpointLoopbackSource::stop() {
  stop_stream_source(stream_);
}

SourceDescription EndpointLoopbackSource::describe() const {
  return SourceDescription{described_endpoint_id(info_, requested_, kDefaultRenderEndpointId),
                           described_name(info_), std::nullopt, kind_};
}

}  // namespace zarn::audio
