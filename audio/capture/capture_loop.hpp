#pragma once

// The loop a capture thread runs once its stream has started: wait for data or the stop
// signal, drain every ready packet, and run each through the packet clock, the
// conversion to 16 kHz mono and the re-blocker, delivering the resulting events without
// ever blocking. The only code that calls the capture client's packet methods.

#include <cstdint>
#include <optional>
#include <string_view>

#include "audio/audio_event.hpp"
#include "audio/capture/opened_client.hpp"
#include "audio/delivery.hpp"
#include "core/error.hpp"
#include "platform/api/core_audio.hpp"
#include "runtime/clock.hpp"

namespace zarn::audio {

// Runs until the stream is over and returns its terminal event: `Ended` when
// `stop_event` was signalled (the open chunk is flushed first), `Invalidated` when the
// device or client failed, stalled past the idle timeout or jumped past the invalidation
// threshold, and nothing when the consumer has gone. `clock` is the clock the platform's
// waits run on (platform::audio_clock()). Blocks only in the platform wait.
std::optional<AudioEvent> run_capture_loop(const OpenedClient& client,
                                           platform::CaptureClient& capture,
                                           const platform::Event& stop_event,
                                           const CaptureOptions& options, Delivery& delivery,
                                           const runtime::Clock& clock);

// Logs a failed capture call `what` (WARN for AUDCLNT_E_DEVICE_INVALIDATED, ERROR
// otherwise) and returns `Invalidated`.
AudioEvent classify_capture_error(const core::Error& error, std::string_view what);

// The wait's timeout in milliseconds: the poll interval, else the idle timeout, else
// kInfinite.
std::uint32_t capture_wait_timeout_ms(const OpenedClient& client, const CaptureOptions& options);

// When a packet stamped `packet_qpc_100ns` was captured, given the instant `now` and the
// performance counter and frequency read right after it: `now` minus the packet's age
// (0 when the stamp lies in the future). None when the counter or frequency is missing,
// the frequency is not positive, or the instant would fall before the clock's epoch.
std::optional<runtime::Instant> packet_capture_time(runtime::Instant now,
                                                    std::optional<std::int64_t> counter,
                                                    std::optional<std::int64_t> frequency,
                                                    std::uint64_t packet_qpc_100ns);

}  // namespace zarn::audio
