#include "core/audio_frame.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "core/byte_order.hpp"

namespace zarn::core {
namespace {

__extension__ using I128 = __int128;
__extension__ using U128 = unsigned __int128;

constexpr I128 kI128Max = static_cast<I128>(~U128{0} >> 1);
constexpr I128 kI128Min = -kI128Max - 1;

I128 to_native(Int128 value) {
  return static_cast<I128>((static_cast<U128>(static_cast<std::uint64_t>(value.high())) << 64) |
                           value.low());
}

Int128 from_native(I128 value) {
  const auto bits = static_cast<U128>(value);
  return Int128::from_parts(static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 64)),
                            static_cast<std::uint64_t>(bits));
}

I128 saturating_add(I128 a, I128 b) {
  if (b > 0 && a > kI128Max - b) return kI128Max;
  if (b < 0 && a < kI128Min - b) return kI128Min;
  return a + b;
}

std::int64_t saturating_sub_i64(std::int64_t a, std::int64_t b) {
  std::int64_t result = 0;
  if (__builtin_sub_overflow(a, b, &result)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return result;
}

}  // namespace

std::vector<std::uint8_t> build_audio_frame(
    std::span<const std::uint8_t, kCaptureIdBytes> capture_id, std::uint8_t source,
    std::span<const std::int16_t> samples) {
  std::vector<std::uint8_t> frame;
  build_audio_frame_into(frame, capture_id, source, samples);
  return frame;
}

[[gnu::hot]] void build_audio_frame_into(std::vector<std::uint8_t>& frame,
                                         std::span<const std::uint8_t, kCaptureIdBytes> capture_id,
                                         std::uint8_t source,
                                         std::span<const std::int16_t> samples) {
  // Every byte is written: nothing of what the buffer held before survives.
  frame.resize(kAudioFrameHeaderBytes + 2 * samples.size());
  std::copy(kAudioFrameMagic.begin(), kAudioFrameMagic.end(), frame.begin());
  frame[4] = kAudioFrameVersion;
  std::copy(capture_id.begin(), capture_id.end(), frame.begin() + 5);
  frame[kAudioFrameSourceOffset] = source;
  if constexpr (std::endian::native == std::endian::little) {
    // The samples' own bytes are already in the frame's order: one copy per frame, which
    // is built each capture tick per channel.
    if (!samples.empty()) {
      std::memcpy(frame.data() + kAudioFrameHeaderBytes, samples.data(), 2 * samples.size());
    }
  } else {
    std::size_t at = kAudioFrameHeaderBytes;
    for (const std::int16_t sample : samples) {
      write_le16(frame, at, static_cast<std::uint16_t>(sample));
      at += 2;
    }
  }
}

Int128 Int128::saturating_add(Int128 other) const {
  return from_native(zarn::core::saturating_add(to_native(*this), to_native(other)));
}

Int128 Int128::saturating_sub(Int128 other) const {
  const I128 b = to_native(other);
  if (b == kI128Min) {  // -b does not exist; a - min is a + max + 1
    const I128 a = to_native(*this);
    return from_native(a >= 0 ? kI128Max : a + kI128Max + 1);
  }
  return from_native(zarn::core::saturating_add(to_native(*this), -b));
}

std::int64_t Int128::clamp_to_i64() const {
  const I128 value = to_native(*this);
  return static_cast<std::int64_t>(std::clamp<I128>(value, std::numeric_limits<std::int64_t>::min(),
                                                    std::numeric_limits<std::int64_t>::max()));
}

[[gnu::hot]] Int128 timeline_position(ChunkTimeline& timeline, std::uint64_t device_position,
                                      bool has_time, std::int64_t stamp_100ns,
                                      Int128 wall_position) {
  auto& anchor = timeline.anchor;
  if (!anchor || (!anchor->has_time && has_time)) {
    anchor = TimelineAnchor{has_time, stamp_100ns, device_position, wall_position};
    return wall_position;
  }

  const std::uint64_t counted =
      device_position > anchor->device_position ? device_position - anchor->device_position : 0;
  U128 elapsed = 0;
  if (anchor->has_time && has_time) {
    const std::int64_t delta = saturating_sub_i64(stamp_100ns, anchor->stamp_100ns);
    if (delta > 0) {
      elapsed =
          static_cast<U128>(delta) * timeline.rate / kHundredNanosecondsPerSecond;  // < 2^95, exact
    }
  }
  const auto advance = static_cast<I128>(std::max<U128>(counted, elapsed));
  return from_native(zarn::core::saturating_add(to_native(anchor->position), advance));
}

}  // namespace zarn::core
