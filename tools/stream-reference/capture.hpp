#pragma once

// The reference's capture threads: a device of the simulated machine opened by the
// product's own openers and read through the same Core Audio calls as the host's capture
// loop (a wait on the stop and stream events, GetNextPacketSize, GetBuffer, the
// performance counter, ReleaseBuffer), each packet converted to 16 kHz mono by the
// product's capture conversion and cut into 64 ms chunks, each handed to the session with
// one wake-up.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "audio/capture/opened_client.hpp"
#include "audio/capture/stream.hpp"
#include "audio/reblock.hpp"
#include "core/error.hpp"
#include "platform/api/core_audio.hpp"
#include "runtime/clock.hpp"
#include "tools/stream-reference/handoff.hpp"

namespace zarn::reference {

// One 64 ms chunk of 16 kHz mono audio, stamped as the capture loop stamps its chunks.
struct Chunk {
  std::array<std::int16_t, audio::kChunkSamples> samples;
  std::uint64_t device_position = 0;  // first sample on the stream's 16 kHz timeline
  std::int64_t stamp_100ns = 0;       // the packet's performance-counter position, 100 ns units
  std::optional<runtime::Instant> captured_at;
};

// Room for half a second of chunks: a session that falls further behind loses audio, as
// a full audio event queue does.
using ChunkRing = Ring<Chunk, 8>;

// A device and how it is read: the opener runs on the capture thread once COM is joined
// (the microphone: the communications capture endpoint; the call audio: the softphone's
// process loopback), the options are those the host gives the same source.
struct DeviceSpec {
  std::string thread_name;
  audio::ClientOpener open;
  audio::CaptureOptions options;
};

// Starts a capture thread (never joined) and waits for its stream to start. It captures
// until `stop` is signalled; a failing capture call ends the process with exit code 1.
// The error of opening the device when it does not start.
[[nodiscard]] core::Result<void> start_device(DeviceSpec spec, ChunkRing& chunks,
                                              const Wake& session, const platform::Event& stop);

}  // namespace zarn::reference
