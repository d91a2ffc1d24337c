/*
 * Builds a capture from its two channel stages, starts both stages' clocks, the rebind check and
 * the capture tick at `start`, and gives the capture a random handle.
 */
#include "session/capture.hpp"

#include "platform/api/random.hpp"
#include "session/capture_tick.hpp"

namespace zarn::host {

Capture::Capture(ChannelStage mic_stage, ChannelStage system_stage, runtime::Instant start)
    : stages{{std::move(mic_stage), std::move(system_stage)}},
      last_rebind_check(start),
      capture_tick(start + kCaptureTickFirst, kCaptureTickPeriod, MissedTicks::Burst),
      handle(platform::random_uuid().to_string()) {
  for (ChannelStage& stage : stages) {
    stage.started_at = start;
    stage.last_audio_at = start;
  }
}

}  // namespace zarn::host
