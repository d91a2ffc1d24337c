#pragma once

// Capture sources: an object that, once started, runs one capture thread and hands its
// owner the receiving end of an audio event queue. The microphone and endpoint loopback
// (one implementation over an audio endpoint) are made here; per-process loopback is
// audio/capture/process_loopback.hpp.
//
// A source has one owner, which calls its operations one at a time. `stop` and the
// destructor join the capture thread: they block, so the session releases sources on its
// blocking pool, never on its loop.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/capture/opened_client.hpp"
#include "audio/capture/stream.hpp"
#include "audio/delivery.hpp"
#include "core/error.hpp"

namespace zarn::audio {

enum class SourceKind : std::uint8_t {
  Capture = 0,          // the microphone
  Process = 1,          // per-process loopback
  SessionEndpoint = 2,  // loopback of the softphone's render endpoint, or of a selected one
  DefaultEndpoint = 3,  // loopback of the default render endpoint
};

// "capture", "process", "session-endpoint", "default-endpoint".
std::string_view to_string(SourceKind kind);

// Endpoint ids a source reports before it has opened the real endpoint.
inline constexpr std::string_view kDefaultCaptureEndpointId = "default:communications:capture";
inline constexpr std::string_view kDefaultRenderEndpointId = "default:communications:render";

// What a source captures.
struct SourceDescription {
  std::string endpoint_id;
  std::string name;                  // empty when none is known
  std::optional<std::uint32_t> pid;  // process loopback only
  SourceKind kind = SourceKind::Capture;

  bool operator==(const SourceDescription&) const = default;
};

// `SourceDescription { endpoint_id: "..", name: "..", pid: None, kind: "process" }`.
std::string debug_text(const SourceDescription& description);

class CaptureSource {
 public:
  // Stops the source (joins its capture thread).
  virtual ~CaptureSource() = default;
  // Starts capturing (a running stream is stopped and joined first): the receiver of the
  // new stream's audio event queue (kAudioEventQueueCapacity), or the error of opening.
  [[nodiscard]] virtual core::Result<AudioEventQueue::Receiver> start() = 0;
  // Stops capturing and waits for the capture thread to end. Never fails; nothing happens
  // without a running stream.
  virtual void stop() = 0;
  virtual SourceDescription describe() const = 0;

  // The user's microphone: a capture endpoint, by id or the communications default.
  static std::unique_ptr<CaptureSource> microphone(std::optional<std::string> endpoint_id,
                                                   CaptureOptions options);
  // Loopback of a render endpoint, by id or the communications default, with the kind it
  // is opened as (SessionEndpoint or DefaultEndpoint).
  static std::unique_ptr<CaptureSource> endpoint_loopback(std::optional<std::string> endpoint_id,
                                                          CaptureOptions options, SourceKind kind);
};

// What every source's start and stop share. `stop_stream_source` takes the running
// stream, if any, signals it to stop and joins its thread. `keep_started_stream` stores a
// started stream's report and handle in a source's fields (replacing earlier ones) and
// hands back the receiver of its audio events.
void stop_stream_source(std::optional<CaptureStream>& stream);
AudioEventQueue::Receiver keep_started_stream(StartedCapture started,
                                              std::optional<CaptureInfo>& info,
                                              std::optional<CaptureStream>& stream);

}  // namespace zarn::audio
