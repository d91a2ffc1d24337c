#pragma once

// Cuts a stream's converted 16 kHz samples into chunks of a fixed size, stamps each chunk,
// and turns gaps into silence inside a chunk or into gap events between chunks. Owned and
// used by one capture thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/audio_event.hpp"
#include "audio/convert.hpp"
#include "platform/api/core_audio.hpp"

namespace zarn::audio {

// Performance-counter units (100 ns) per 16 kHz sample: 625.
inline constexpr std::int64_t kStampUnitsPerSample =
    platform::kHundredNanosecondsPerSecond / core::kPipelineSampleRate;
static_assert(platform::kHundredNanosecondsPerSecond % core::kPipelineSampleRate == 0);
// The block size of the capture loop and of the session's audio frames: 64 ms at 16 kHz,
// so each channel yields one block on every 64 ms capture tick.
inline constexpr std::size_t kChunkSamples = 1024;

class Reblocker {
 public:
  // A zero block size is a programming error: throws std::logic_error
  // ("chunk size must be non-zero").
  explicit Reblocker(std::size_t block_size);

  // Takes one packet's converted samples. `stamp_100ns` is the packet's performance-counter
  // position, `silent` its silent flag, `captured_at` its capture time. A chunk is silent
  // only when every packet that contributed to it was. Full chunks are appended to `out`.
  void push(std::span<const std::int16_t> samples, std::int64_t stamp_100ns, bool silent,
            std::optional<Instant> captured_at, std::vector<AudioEvent>& out);

  // `missing` 16 kHz samples did not arrive: zeros fill the open block (emitted if that
  // completes it) and the rest becomes a Gap event.
  void gap(std::uint64_t missing, std::vector<AudioEvent>& out);

  // Pads the open block, if any, with zeros and emits it.
  void flush(std::vector<AudioEvent>& out);

  std::size_t block_size() const { return block_size_; }
  std::size_t open_samples() const { return block_.size(); }
  // The device position the next emitted chunk will carry.
  std::uint64_t device_position() const { return device_position_; }
  // The stamp just after the last sample taken in.
  std::int64_t next_stamp() const { return next_stamp_; }

 private:
  void emit(std::vector<AudioEvent>& out);

  std::size_t block_size_;
  std::vector<std::int16_t> block_;  // the open block; its size is the fill
  std::optional<Instant> block_captured_at_;
  std::int64_t block_stamp_ = 0;
  bool block_silent_ = true;
  std::uint64_t device_position_ = 0;
  std::int64_t next_stamp_ = 0;
};

}  // namespace zarn::audio
