/*
 * Builds a capture from its two channel stages, all timed from one start instant.
 */
#include "host/session/capture.hpp"

namespace zarn::host {

std::string_view to_string(SourceChannel channel) {
  return channel == SourceChannel::Mic ? "Mic" : "System";
}

Capture::Capture(ChannelStage mic_stage, ChannelStage system_stage, runtime::Instant start)
    : mic(std::move(mic_stage)),
      system(std::move(system_stage)),
      last_rebind_check(start),
      capture_tick(start + kCaptureTickFirst, kCaptureTickPeriod, MissedTicks::Burst),
      handle(new_uuid_text()),
      privacy_changes(std::make_shared<std::atomic<std::uint64_t>>(0)) {
  // Both stages' `started_at` and `last_audio_at` are overwritten with `start`, whatever the
  // stages carried in.
  mic.started_at = start;
  mic.last_audio_at = start;
  system.started_at = start;
  system.last_audio_at = start;
}

}  // namespace zarn::host
