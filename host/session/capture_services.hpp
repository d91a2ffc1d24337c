#pragma once

// What the session uses of the audio capture library: opened sources with their event
// queues, routing notifications, the device inventory and the source-selection state.
// The session holds one `CaptureServices` for the whole host run; tests hand it a fake.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_event.hpp"
#include "audio/capture/render_sessions.hpp"
#include "audio/capture/routing_event.hpp"
#include "core/error.hpp"
#include "runtime/bounded_queue.hpp"
#include "runtime/clock.hpp"

namespace zarn::host {

// Capacity of the routing monitor's queue.
using audio::kRoutingQueueCapacity;

enum class SourceKind : std::uint8_t { Capture, Process, SessionEndpoint, DefaultEndpoint };

// "capture", "process", "session-endpoint", "default-endpoint".
std::string_view to_string(SourceKind kind);

// What an open source captures.
struct SourceDescription {
  std::string endpoint_id;
  std::optional<std::string> name;
  std::optional<std::uint32_t> pid;
  SourceKind kind = SourceKind::Capture;

  bool operator==(const SourceDescription&) const = default;
};

// `SourceDescription { endpoint_id: "..", name: Some(".."), pid: None, kind: "process" }`.
std::string debug_text(const SourceDescription& description);

// An open, started capture source. `stop` stops its capture thread and waits for it to
// end; destroying a source stops it first. Blocking: the session runs both on the pool.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  virtual void stop() = 0;
};

using AudioEventReceiver = runtime::QueueReceiver<audio::AudioEvent>;

// An opened and started source. Releasing it stops the source.
struct OpenedSource {
  SourceDescription description;
  std::unique_ptr<CaptureSource> source;
  AudioEventReceiver
      events;  // audio::kAudioEventQueueCapacity; closed when the capture thread ends
  // The call audio comes from the default output endpoint because no audio session of
  // the softphone was found.
  bool no_softphone = false;
  std::optional<std::string> softphone_name;  // call audio only
};

// A change of devices or audio sessions, and the form the session logs it in.
using RoutingEvent = audio::RoutingEvent;
using audio::debug_text;

// The routing monitor stops once this receiver is released.
using RoutingReceiver = runtime::QueueReceiver<RoutingEvent>;

struct CaptureEndpointInfo {
  std::string id;
  std::string name;
  bool default_comms = false;
  bool default_console = false;
};

using RenderSessionInfo = audio::RenderSession;

// The audio capture library as the session reaches it. It owns the source-selection
// state (the process-loopback-disabled flag and the call-audio fallback record) behind
// its own lock, so every operation may run on any thread. Operations marked blocking
// run on the blocking pool, never on the loop.
class CaptureServices {
 public:
  virtual ~CaptureServices() = default;

  // A fresh process-loopback-disabled flag and an empty fallback record.
  virtual void reset_source_fallback() = 0;
  // Later plans of the call-audio source avoid per-process loopback.
  virtual void disable_process_loopback() = 0;
  // A recorded preferred call-audio target is retried at `now`.
  virtual void retry_preferred_target_now(runtime::Instant now) = 0;

  // Blocking. Opens and starts the chosen microphone (the default communications
  // endpoint when none is chosen or it is gone).
  virtual core::Result<OpenedSource> open_mic_source(
      const std::optional<std::string>& endpoint_id) = 0;
  // Blocking. Opens the call audio through the fallback ladder.
  virtual core::Result<OpenedSource> open_system_source(
      const std::optional<std::string>& endpoint_id) = 0;
  // Blocking. The microphone endpoint a re-open would use, if any.
  virtual std::optional<std::string> choose_mic_endpoint(
      const std::optional<std::string>& selected) = 0;
  // Blocking. Re-plans the call-audio source: none when the planned target is the one in
  // use (unless `force_reopen`), else the newly opened source.
  virtual core::Result<std::optional<OpenedSource>> retry_system_source(
      const SourceDescription& in_use, bool force_reopen,
      const std::optional<std::string>& endpoint_id, runtime::Instant now) = 0;
  // Blocking (up to 10 s). Starts the device and audio-session notifications.
  virtual core::Result<RoutingReceiver> start_routing_monitor() = 0;

  // Blocking. The device inventory.
  virtual core::Result<std::vector<CaptureEndpointInfo>> list_capture_endpoints() = 0;
  virtual core::Result<std::vector<RenderSessionInfo>> list_render_sessions() = 0;
};

// The source-selection state of this build, made once at host start-up: no current
// sources, loopback allowed, an empty fallback record. This build opens no sources:
// every open and listing fails with "audio capture is not available in this version".
std::shared_ptr<CaptureServices> new_source_selector();

}  // namespace zarn::host
