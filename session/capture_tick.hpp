#pragma once

// The capture tick: first 128 ms after a capture began, then every 64 ms, each moving
// one block per channel. It also ends a stopping capture at its stop deadline, fails a
// capture whose token did not come in time, and runs the no-audio fallback and the
// rebind check.

#include "audio/reblock.hpp"
#include "core/audio_frame.hpp"
#include "session/session.hpp"

namespace zarn::host {

// Every tick moves one block (kChunkSamples at 16 kHz) per channel, so the frames keep
// real time; the first comes two blocks after the capture began.
inline constexpr runtime::Duration kCaptureTickPeriod = std::chrono::milliseconds(64);
inline constexpr runtime::Duration kCaptureTickFirst = 2 * kCaptureTickPeriod;
static_assert(kCaptureTickPeriod ==
              std::chrono::milliseconds(audio::kChunkSamples * 1000 / core::kPipelineSampleRate));

// One tick. Does nothing but the background work while an emergency stop's drain is
// ending the capture.
void run_capture_tick(Session& session);

}  // namespace zarn::host
