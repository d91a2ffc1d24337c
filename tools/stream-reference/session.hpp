#pragma once

// The reference's session thread: takes each chunk as it arrives (its arrival time, level,
// timeline place), and every 64 ms builds that tick's audio frames, one per channel, and
// hands them to the socket thread at once; every second it hands a status line to the
// writer thread.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/audio_frame.hpp"
#include "tools/stream-reference/capture.hpp"
#include "tools/stream-reference/handoff.hpp"

namespace zarn::reference {

// The size of one audio frame: its header and 64 ms of 16 kHz samples.
inline constexpr std::size_t kFrameBytes = core::kAudioFrameHeaderBytes + 2 * audio::kChunkSamples;
inline constexpr std::size_t kChannels = 2;

// One tick's frames.
struct Batch {
  std::size_t count = 0;
  std::array<std::array<std::uint8_t, kFrameBytes>, kChannels> frames;
};
using BatchRing = Ring<Batch, 16>;

// A native-messaging message: 4-byte length, then the JSON text.
struct StatusLine {
  std::size_t size = 0;
  std::array<char, 1024> bytes;
};
using StatusRing = Ring<StatusLine, 4>;

// Everything the session reads from and hands to.
struct SessionLinks {
  std::array<ChunkRing, kChannels> chunks;  // microphone, call audio
  Wake chunk_arrived;
  BatchRing batches;
  Wake batch_ready;
  StatusRing statuses;
  Wake status_ready;
  // The privacy gate: never closed in a benchmark run, looked at for every block as the
  // host looks at its own.
  std::atomic<bool> paused{false};
};

// Runs the session on a thread of its own (never joined) for the capture `capture_id`.
void start_session(SessionLinks& links, const std::array<std::uint8_t, 16>& capture_id,
                   const std::atomic<bool>& stop);

// Writes each status line to standard output, from a thread of its own (never joined).
void start_writer(SessionLinks& links);

}  // namespace zarn::reference
