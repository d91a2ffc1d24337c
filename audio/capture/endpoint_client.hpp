#pragma once

// Opening an audio client on an endpoint for capture: first with the engine converting to
// 16 kHz mono PCM, else in the device's own mix format. Runs on the capture thread,
// after COM is initialised.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "audio/capture/opened_client.hpp"
#include "core/error.hpp"
#include "platform/api/core_audio.hpp"

namespace zarn::audio {

// The buffer every capture client asks for: 200 ms in 100-ns units.
inline constexpr std::int64_t kCaptureBufferDuration100ns = 2'000'000;
// How often a loopback client (which has no stream event) is read.
inline constexpr std::chrono::milliseconds kLoopbackPollInterval{10};

// Opens the endpoint `endpoint_id` (none: the default endpoint of `flow` for the
// communications role). The microphone uses (id, Capture, false); endpoint loopback
// (id, Render, true). A loopback client is polled every 10 ms; any other client gets an
// auto-reset stream event.
[[nodiscard]] core::Result<OpenedClient> open_endpoint_client(
    const std::optional<std::string>& endpoint_id, platform::DataFlow flow, bool loopback);

// Logs that the mix format could not be read (WARN, with the error and its causes) and
// returns the contract rate, core::kPipelineSampleRate, as the position rate.
std::uint32_t mix_position_rate(std::string_view endpoint_id, const core::Error& error);

}  // namespace zarn::audio
