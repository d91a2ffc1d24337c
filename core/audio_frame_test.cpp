/*
 * Tests cover four things: the frame builders byte by byte, how the in-place builder reuses a
 * buffer, Int128 ordering and saturating arithmetic, and timeline_position driven by a table of
 * call sequences. Each timeline case feeds its calls in order to a single ChunkTimeline, so every
 * expected position after the first depends on the anchor that earlier calls left behind.
 */
#include "core/audio_frame.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <ostream>
#include <span>
#include <vector>

namespace zarn::core {

// Declared in zarn::core so googletest finds it by argument-dependent lookup and prints a failing
// Int128 as its two halves.
void PrintTo(Int128 value, std::ostream* os) {
  *os << "Int128{high=" << value.high() << ", low=" << value.low() << "}";
}

namespace {

// Exactly kCaptureIdBytes long, so it binds to the builders' fixed-extent span parameter.
constexpr std::array<std::uint8_t, 16> kId = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                              0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

// The frame is 22 header bytes plus 2 per sample: 22 + 2 * 1024 = 2070.
TEST(AudioFrame, BlockOf1024SamplesIs2070Bytes) {
  std::vector<std::int16_t> samples(1024);
  for (std::size_t k = 0; k < samples.size(); ++k) {
    // The values start at the int16 minimum and climb by 67. Up to k = 978 they stay in range;
    // from k = 979 (979 * 67 - 32768 = 32825) they wrap to negatives. Both high bytes with the top
    // bit set and high bytes with it clear are therefore checked.
    samples[k] = static_cast<std::int16_t>(static_cast<int>(k) * 67 - 32768);
  }
  const auto frame = build_audio_frame(kId, kAudioSourceCall, samples);
  ASSERT_EQ(frame.size(), 2070u);
  // The builder reserves the exact length, so the capacity matches the size.
  EXPECT_EQ(frame.capacity(), 2070u);
  EXPECT_EQ((std::vector<std::uint8_t>(frame.begin(), frame.begin() + 5)),
            (std::vector<std::uint8_t>{'Z', 'A', 'R', 'N', 2}));
  EXPECT_EQ((std::vector<std::uint8_t>(frame.begin() + 5, frame.begin() + 21)),
            (std::vector<std::uint8_t>(kId.begin(), kId.end())));
  EXPECT_EQ(frame[21], 1);
  for (std::size_t k = 0; k < samples.size(); ++k) {
    // Each sample is compared as its unsigned bit pattern, low byte at 22 + 2k and high byte at 23
    // + 2k.
    const auto bits = static_cast<std::uint16_t>(samples[k]);
    ASSERT_EQ(frame[22 + 2 * k], bits & 0xFF) << k;
    ASSERT_EQ(frame[23 + 2 * k], bits >> 8) << k;
  }
}

TEST(AudioFrame, SmallFramesByteForByte) {
  // Here 0x0102 is written as 02 01 and -2 (bit pattern 0xFFFE) as FE FF, after source byte 0 for
  // the microphone.
  const std::vector<std::int16_t> samples = {0x0102, -2};
  const auto frame = build_audio_frame(kId, kAudioSourceMic, samples);
  std::vector<std::uint8_t> expected = {'Z', 'A', 'R', 'N', 2};
  expected.insert(expected.end(), kId.begin(), kId.end());
  expected.insert(expected.end(), {0, 0x02, 0x01, 0xFE, 0xFF});
  EXPECT_EQ(frame, expected);

  // With no samples the frame is just the 22-byte header, again with capacity equal to length.
  const auto header = build_audio_frame(kId, kAudioSourceMic, {});
  EXPECT_EQ(header.size(), kAudioFrameHeaderBytes);
  EXPECT_EQ(header.capacity(), kAudioFrameHeaderBytes);
}

TEST(AudioFrame, BuiltIntoAUsedBufferInPlaceWithNothingOfItsOldBytes) {
  std::vector<std::int16_t> samples(1024);
  for (std::size_t k = 0; k < samples.size(); ++k) {
    samples[k] = static_cast<std::int16_t>(static_cast<int>(k) * 131 - 20000);
  }
  const auto expected = build_audio_frame(kId, kAudioSourceCall, samples);
  // The frame is 2070 bytes. Starting sizes of 0 and 100 force a grow, and 4000 forces a shrink;
  // the 0xEE fill would show if any stale byte survived.
  for (const std::size_t old_size : {std::size_t{0}, std::size_t{100}, std::size_t{4000}}) {
    std::vector<std::uint8_t> buffer(old_size, 0xEE);
    // Reserving 4000 means no resize can reallocate, so an unchanged data pointer shows the frame
    // was written into the existing storage.
    buffer.reserve(4000);
    const std::uint8_t* storage = buffer.data();
    build_audio_frame_into(buffer, kId, kAudioSourceCall, samples);
    EXPECT_EQ(buffer, expected) << old_size;
    EXPECT_EQ(buffer.data(), storage) << old_size;
  }
  // Shrinking 3000 stale bytes to a 26-byte frame (22 + 2 * 2) checks that nothing beyond the new
  // length is kept.
  std::vector<std::uint8_t> buffer(3000, 0xEE);
  build_audio_frame_into(buffer, kId, kAudioSourceMic,
                         std::span<const std::int16_t>(samples).first(2));
  EXPECT_EQ(buffer, build_audio_frame(kId, kAudioSourceMic,
                                      std::span<const std::int16_t>(samples).first(2)));
}

TEST(AudioFrame, Int128ArithmeticSaturates) {
  constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
  constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

  // The signed constructor sign-extends: -1 becomes high -1 with every low bit set.
  EXPECT_EQ(Int128(-1), Int128::from_parts(-1, kMaxU64));
  EXPECT_EQ(Int128(kMaxU64), Int128::from_parts(0, kMaxU64));
  EXPECT_LT(Int128(-1), Int128(0));
  // The largest unsigned 64-bit value is one less than 2^64, which is high 1, low 0.
  EXPECT_LT(Int128(kMaxU64), Int128::from_parts(1, 0));
  // min() is -2^127, far below the 64-bit minimum.
  EXPECT_LT(Int128::min(), Int128(kMin64));

  // Carries across the 64-bit halves.
  EXPECT_EQ(Int128(kMaxU64).saturating_add(1), Int128::from_parts(1, 0));
  EXPECT_EQ(Int128::from_parts(1, 0).saturating_sub(1), Int128(kMaxU64));
  // -2^63 - 1 equals -1 * 2^64 + (2^63 - 1), so the borrow leaves high -1 and low 0x7FFF...F.
  EXPECT_EQ(Int128(kMin64).saturating_sub(1), Int128::from_parts(-1, 0x7FFFFFFFFFFFFFFF));

  EXPECT_EQ(Int128::max().saturating_add(1), Int128::max());
  EXPECT_EQ(Int128::min().saturating_add(-1), Int128::min());
  EXPECT_EQ(Int128::min().saturating_sub(1), Int128::min());
  // 0 - (-2^127) would be 2^127, one past max(), so it clamps. At -1 the result is exactly max(),
  // and at -2 it is max() - 1, so neither of those clamps.
  EXPECT_EQ(Int128(0).saturating_sub(Int128::min()), Int128::max());
  EXPECT_EQ(Int128(-1).saturating_sub(Int128::min()), Int128::max());
  EXPECT_EQ(Int128(-2).saturating_sub(Int128::min()), Int128::max().saturating_sub(1));

  EXPECT_EQ(Int128(-5).clamp_to_i64(), -5);
  EXPECT_EQ(Int128::max().clamp_to_i64(), kMax64);
  EXPECT_EQ(Int128::min().clamp_to_i64(), kMin64);
  // Values above the 64-bit range clamp to kMax64 even when the high half is 0.
  EXPECT_EQ(Int128(kMaxU64).clamp_to_i64(), kMax64);
}

// One timeline_position call: its arguments, the wall position it offers and the position it must
// return.
struct TimelineCall {
  std::uint64_t device_position;
  bool has_time;
  std::int64_t stamp_100ns;
  Int128 wall;
  Int128 expected;
};

struct TimelineCase {
  const char* name;
  std::uint32_t rate;
  std::vector<TimelineCall> calls;
  friend void PrintTo(const TimelineCase& c, std::ostream* os) { *os << c.name; }
};

class Timeline : public ::testing::TestWithParam<TimelineCase> {};

TEST_P(Timeline, PlacesChunks) {
  const TimelineCase& c = GetParam();
  // A fresh timeline has no anchor; the case's rate is set before the first call, which makes that
  // call anchor.
  ChunkTimeline timeline;
  timeline.rate = c.rate;
  for (std::size_t k = 0; k < c.calls.size(); ++k) {
    const TimelineCall& call = c.calls[k];
    EXPECT_EQ(timeline_position(timeline, call.device_position, call.has_time, call.stamp_100ns,
                                call.wall),
              call.expected)
        << "call " << k;
  }
}

constexpr std::int64_t kT0 = 5'000'000'000;  // an anchor stamp, 100-ns units
// At 16 kHz, 64 ms is exactly 1024 samples (16000 * 0.064), so stamp steps and device steps can be
// compared directly.
constexpr std::int64_t kMs64 = 640'000;      // 64 ms in 100-ns units
// Stamps at the two 64-bit extremes: their difference overflows, which exercises the saturating
// path.
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();

// Worked traces. When device and time agree, 100 + max(1024, 1024) = 1124. When time runs ahead,
// 128 ms gives 2048 samples, which beats the 1024 counted. A stamp before the anchor counts as no
// time, so -50 + (1500 - 1000) = 450. A timeless anchor is replaced at wall 5000 with device 2048.
// After that, 3072 gives 5000 + 1024, and 4096 gives 5000 + max(2048, 1024) = 7048. For
// saturation, max() - 10 + 5 = max() - 5, and adding 1024 more clamps to max().
INSTANTIATE_TEST_SUITE_P(
    AudioFrame, Timeline,
    ::testing::Values(
        TimelineCase{"fresh_returns_wall", 16000, {{999, true, 42, 777, 777}}},
        TimelineCase{"fresh_without_time_returns_wall", 16000, {{5, false, 0, -300, -300}}},
        TimelineCase{"device_and_time_agree",
                     16000,
                     {{0, true, kT0, 100, 100}, {1024, true, kT0 + kMs64, 0, 100 + 1024}}},
        TimelineCase{"time_ran_ahead_of_device",
                     16000,
                     {{0, true, kT0, 100, 100}, {1024, true, kT0 + 2 * kMs64, 0, 100 + 2048}}},
        TimelineCase{"device_ran_ahead_of_time",
                     16000,
                     {{0, true, kT0, 100, 100}, {4096, true, kT0 + kMs64, 0, 100 + 4096}}},
        TimelineCase{"stamp_before_anchor_counts_no_time",
                     16000,
                     {{1000, true, kT0, -50, -50}, {1500, true, kT0 - kMs64, 0, 450}}},
        TimelineCase{"device_position_before_anchor_counts_nothing",
                     16000,
                     {{1000, false, 0, 10, 10}, {200, false, 0, 99, 10}}},
        TimelineCase{"anchor_without_time_is_replaced_once",
                     16000,
                     {{0, false, 0, 0, 0},
                      {1024, false, 0, 900, 1024},    // no time: counted samples only
                      {2048, true, kT0, 5000, 5000},  // first chunk with time re-anchors
                      {3072, false, 0, 9999, 6024},   // never replaced again
                      {4096, true, kT0 + kMs64, 1, 7048}}},
        TimelineCase{"anchor_with_time_ignores_chunks_without",
                     16000,
                     {{0, true, kT0, 64, 64}, {1024, false, kT0 + 100 * kMs64, 0, 64 + 1024}}},
        // d saturates at the 64-bit maximum: 9223372036854775807 * 16000 / 10^7.
        TimelineCase{"stamp_difference_saturates",
                     16000,
                     {{0, true, kMin64, 0, 0}, {0, true, kMax64, 0, 14757395258967641}}},
        // The product exceeds 64 bits: 9223372036854775807 * 4294967295 / 10^7.
        TimelineCase{"elapsed_beyond_64_bits",
                     4294967295u,
                     {{0, true, 0, 0, 0},
                      {0, true, kMax64, 0, Int128::from_parts(214, 13804893017035629738u)}}},
        TimelineCase{
            "position_saturates",
            16000,
            {{0, false, 0, Int128::max().saturating_sub(10), Int128::max().saturating_sub(10)},
             {5, false, 0, 0, Int128::max().saturating_sub(5)},
             {1024, false, 0, 0, Int128::max()}}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace zarn::core
