#pragma once

// The reference's capture threads: a device that hands over a 10 ms packet on an absolute
// schedule, converted to 16 kHz mono by the product's own capture conversion and cut into
// 64 ms chunks, each handed to the session with one wake-up.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "audio/reblock.hpp"
#include "runtime/clock.hpp"
#include "tools/stream-reference/handoff.hpp"

namespace zarn::reference {

// One 64 ms chunk of 16 kHz mono audio, stamped as the capture loop stamps its chunks.
struct Chunk {
  std::array<std::int16_t, audio::kChunkSamples> samples;
  std::uint64_t device_position = 0;  // first sample on the stream's 16 kHz timeline
  std::int64_t stamp_100ns = 0;       // monotonic time of the first sample, 100 ns units
  std::optional<runtime::Instant> captured_at;
};

// Room for half a second of chunks: a session that falls further behind loses audio, as
// a full audio event queue does.
using ChunkRing = Ring<Chunk, 8>;

// What a device plays and in which format: 32-bit float mono at `rate`, as the simulated
// machine's devices give the host (the microphone at its 48 kHz mix format, the call
// audio at 16 kHz, which process loopback is asked for first).
struct DeviceSpec {
  std::string thread_name;
  std::uint32_t rate = 48000;
  std::uint32_t frequency = 440;  // whole hertz, so that one period repeats exactly
  double level = 0.25;
  // Where the device's period starts against the others': devices run on clocks of
  // their own, so their packets (and chunks) do not arrive together.
  std::chrono::nanoseconds phase{};
};

// Captures until `stop` is set, from a thread of its own that is never joined.
void start_device(DeviceSpec spec, ChunkRing& chunks, const Wake& session,
                  const std::atomic<bool>& stop);

}  // namespace zarn::reference
