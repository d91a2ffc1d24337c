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
#include "audio/capture/inventory.hpp"
#include "audio/capture/render_sessions.hpp"
#include "audio/capture/routing_event.hpp"
#include "audio/capture/sources.hpp"
#include "core/error.hpp"
#include "runtime/bounded_queue.hpp"
#include "runtime/clock.hpp"
#include "session/sources/source_selector.hpp"

namespace zarn::host {

// Capacity of the routing monitor's queue.
using audio::kRoutingQueueCapacity;

// The sources, their descriptions and what an open hands over are the audio library's.
using audio::CaptureSource;
using audio::SourceDescription;
using audio::SourceKind;
using audio::to_string;
using sources::OpenedSource;

using AudioEventReceiver = runtime::QueueReceiver<audio::AudioEvent>;

// A change of devices or audio sessions, and the form the session logs it in.
using RoutingEvent = audio::RoutingEvent;
using audio::debug_text;

// The routing monitor stops once this receiver is released.
using RoutingReceiver = runtime::QueueReceiver<RoutingEvent>;

using CaptureEndpointInfo = audio::AudioEndpoint;

using RenderSessionInfo = audio::RenderSession;

// The audio capture library as the session reaches it. It owns the source-selection
// state (the process-loopback-disabled flag and the call-audio fallback record); the flag
// is atomic and the record sits behind its own lock, so copies may be used on different
// threads at once. One object is not shared that way: reset_source_fallback replaces the
// state it points at, so a blocking job that touches that state works on a copy(), and
// only the device listings (which touch none of it) may use the session's own object
// off the loop. Operations marked blocking run on the blocking pool, never on the loop.
class CaptureServices {
 public:
  virtual ~CaptureServices() = default;

  // A handle on the selection state as it is now. A blocking job takes one when it
  // starts: after a later reset_source_fallback it still writes only into the state of
  // the capture that started it.
  virtual std::shared_ptr<CaptureServices> copy() const = 0;

  // A fresh process-loopback-disabled flag and an empty fallback record.
  virtual void reset_source_fallback() = 0;
  // Later plans of the call-audio source avoid per-process loopback.
  virtual void disable_process_loopback() = 0;
  // A recorded preferred call-audio target is retried at `now`.
  virtual void retry_preferred_target_now(runtime::Instant now) = 0;

  // Blocking. Opens and starts the chosen microphone (the default communications
  // endpoint when none is chosen or it is gone).
  [[nodiscard]] virtual core::Result<OpenedSource> open_mic_source(
      const std::optional<std::string>& endpoint_id) = 0;
  // Blocking. Opens the call audio through the fallback ladder.
  [[nodiscard]] virtual core::Result<OpenedSource> open_system_source(
      const std::optional<std::string>& endpoint_id) = 0;
  // Blocking. The microphone endpoint a re-open would use, if any.
  virtual std::optional<std::string> choose_mic_endpoint(
      const std::optional<std::string>& selected) = 0;
  // Blocking. Re-plans the call-audio source at `now` (taken once when the job started):
  // none when the source in use stays (it is what the plan wants, or a due retry of the
  // preferred target failed and was logged); else the newly opened source, or the error
  // of re-opening. `force_reopen` always re-opens.
  [[nodiscard]] virtual core::Result<std::optional<OpenedSource>> retry_system_source(
      const SourceDescription& in_use, bool force_reopen,
      const std::optional<std::string>& endpoint_id, runtime::Instant now) = 0;
  // Blocking (up to 10 s). Starts the device and audio-session notifications.
  [[nodiscard]] virtual core::Result<RoutingReceiver> start_routing_monitor() = 0;

  // Blocking. The device inventory.
  [[nodiscard]] virtual core::Result<std::vector<CaptureEndpointInfo>> list_capture_endpoints() = 0;
  [[nodiscard]] virtual core::Result<std::vector<RenderSessionInfo>> list_render_sessions() = 0;
};

// The capture services over the audio library (or `platform` in tests), made once at host
// start-up with loopback allowed and an empty fallback record. `clock` is the clock of the
// instants the session passes in; it must outlive the services.
std::shared_ptr<CaptureServices> new_source_selector(
    std::shared_ptr<sources::SourcePlatform> platform = sources::audio_source_platform(),
    const runtime::Clock& clock = runtime::SystemClock::instance());

}  // namespace zarn::host
