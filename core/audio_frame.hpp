#pragma once

// The binary audio frame that carries one block of one channel's audio to the server,
// and the per-channel mapping from a chunk's stamps to its playout position.
//
// Frame layout (little-endian), exactly 22 + 2n bytes, no length field, no padding:
//   0   4   magic "ZARN"
//   4   1   version 2
//   5   16  capture identifier
//   21  1   source: 0 microphone, 1 call audio
//   22  2n  n signed 16-bit samples, 16 kHz mono, in time order

#include <array>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace zarn::core {

// The one sample rate of the audio pipeline, in Hz: every source is converted to 16 kHz
// mono, and the frames the server receives, the playout timeline and the level meters
// all run at it.
inline constexpr std::uint32_t kPipelineSampleRate = 16000;

inline constexpr std::array<std::uint8_t, 4> kAudioFrameMagic = {'Z', 'A', 'R', 'N'};
inline constexpr std::uint8_t kAudioFrameVersion = 2;
// The capture identifier: the 16 bytes of the capture's UUID.
inline constexpr std::size_t kCaptureIdBytes = 16;
inline constexpr std::size_t kAudioFrameSourceOffset = 21;
// Where the samples start; the privacy gate silences a frame by zeroing from here on.
inline constexpr std::size_t kAudioFrameHeaderBytes = 22;
inline constexpr std::uint8_t kAudioSourceMic = 0;
inline constexpr std::uint8_t kAudioSourceCall = 1;

// Units of the 100-ns stamps (REFERENCE_TIME) per second: buffer durations and the
// performance-counter stamps that packets carry.
inline constexpr std::int64_t kHundredNanosecondsPerSecond = 10'000'000;

// Returns a newly allocated frame, its capacity exactly its length.
std::vector<std::uint8_t> build_audio_frame(
    std::span<const std::uint8_t, kCaptureIdBytes> capture_id, std::uint8_t source,
    std::span<const std::int16_t> samples);
// The same frame written into `frame`, which is resized to the frame's length: a buffer
// used again keeps its capacity and nothing of its earlier bytes.
void build_audio_frame_into(std::vector<std::uint8_t>& frame,
                            std::span<const std::uint8_t, kCaptureIdBytes> capture_id,
                            std::uint8_t source, std::span<const std::int16_t> samples);

// A signed 128-bit integer that every compiler of both builds can carry in interfaces:
// playout positions are sums of 64-bit sample counts and may exceed 64 bits.
class Int128 {
 public:
  constexpr Int128() = default;
  template <std::signed_integral T>
  constexpr Int128(T value)  // NOLINT(google-explicit-constructor): value-preserving
      : high_(value < 0 ? -1 : 0),
        low_(static_cast<std::uint64_t>(static_cast<std::int64_t>(value))) {}
  template <std::unsigned_integral T>
  constexpr Int128(T value)  // NOLINT(google-explicit-constructor): value-preserving
      : high_(0), low_(static_cast<std::uint64_t>(value)) {}

  // The value high * 2^64 + low.
  static constexpr Int128 from_parts(std::int64_t high, std::uint64_t low) {
    Int128 result;
    result.high_ = high;
    result.low_ = low;
    return result;
  }
  static constexpr Int128 max() {
    return from_parts(std::numeric_limits<std::int64_t>::max(),
                      std::numeric_limits<std::uint64_t>::max());
  }
  static constexpr Int128 min() { return from_parts(std::numeric_limits<std::int64_t>::min(), 0); }

  constexpr std::int64_t high() const { return high_; }
  constexpr std::uint64_t low() const { return low_; }

  // Sum and difference, clamped to min()..max().
  Int128 saturating_add(Int128 other) const;
  Int128 saturating_sub(Int128 other) const;
  // The value clamped to the 64-bit range.
  std::int64_t clamp_to_i64() const;

  friend constexpr bool operator==(Int128, Int128) = default;
  friend constexpr std::strong_ordering operator<=>(Int128 a, Int128 b) {
    if (a.high_ != b.high_) return a.high_ <=> b.high_;
    return a.low_ <=> b.low_;
  }

 private:
  std::int64_t high_ = 0;
  std::uint64_t low_ = 0;
};

// Where a channel's timeline was anchored.
struct TimelineAnchor {
  bool has_time = false;
  std::int64_t stamp_100ns = 0;       // performance-counter stamp
  std::uint64_t device_position = 0;  // samples on the stream's own timeline
  Int128 position;                    // playout position, samples
};

// Per-channel mapping from a chunk's stamps to its playout position; the session keeps
// one per channel, created without an anchor.
struct ChunkTimeline {
  std::optional<TimelineAnchor> anchor;
  std::uint32_t rate = kPipelineSampleRate;  // samples per second
};

// The playout position (samples) of a chunk. The first chunk, and the first chunk with a
// capture time after chunks without one, anchor the timeline at `wall_position`. Later
// chunks land at the anchor plus whichever is larger: the device samples counted since
// the anchor, or the time elapsed since it by the stamps (only when both carry a time).
// Saturates instead of overflowing; a stamp before the anchor's counts as no time.
Int128 timeline_position(ChunkTimeline& timeline, std::uint64_t device_position, bool has_time,
                         std::int64_t stamp_100ns, Int128 wall_position);

}  // namespace zarn::core
