#include "core/pcm.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

namespace zarn::core {
namespace {

using Samples = std::vector<std::int16_t>;

struct ResampleCase {
  const char* name;
  std::uint64_t source;
  std::uint64_t target;
  std::vector<Samples> calls;    // inputs of successive calls
  std::vector<Samples> outputs;  // what each call appends
  friend void PrintTo(const ResampleCase& c, std::ostream* os) { *os << c.name; }
};

class ResamplerVectors : public ::testing::TestWithParam<ResampleCase> {};

TEST_P(ResamplerVectors, AppendsTheExpectedSamplesPerCall) {
  const ResampleCase& c = GetParam();
  Resampler resampler(c.source, c.target);
  for (std::size_t k = 0; k < c.calls.size(); ++k) {
    Samples out = {111};  // existing contents are kept
    resampler.process(c.calls[k], out);
    Samples expected = {111};
    expected.insert(expected.end(), c.outputs[k].begin(), c.outputs[k].end());
    EXPECT_EQ(out, expected) << "call " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pcm, ResamplerVectors,
    ::testing::Values(
        // 48 kHz -> 16 kHz keeps every third sample, however the input is split.
        ResampleCase{"down_one_call",
                     48000,
                     16000,
                     {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
                     {{0, 3, 6, 9}}},
        ResampleCase{"down_two_calls",
                     48000,
                     16000,
                     {{0, 1, 2, 3, 4, 5}, {6, 7, 8, 9, 10, 11}},
                     {{0, 3}, {6, 9}}},
        ResampleCase{"down_single_samples",
                     48000,
                     16000,
                     {{7}, {8}, {9}, {10}, {11}},
                     {{}, {7}, {}, {}, {10}}},
        // 16 kHz -> 48 kHz interpolates and continues from the last sample.
        ResampleCase{"up", 16000, 48000, {{0, 300}, {600}}, {{0, 100, 200}, {300, 400, 500}}},
        // Fractional positions: 3 -> 2 reads at 0, 1.5, 3, 4.5, ...
        ResampleCase{
            "fractional", 3, 2, {{0, 30, 60, 90}, {120}, {150, 180}}, {{0, 45}, {90}, {135}}},
        // Halves round away from zero, also at the ends of the range.
        ResampleCase{"round_half_away_up", 1, 2, {{0, 1}}, {{0, 1}}},
        ResampleCase{"round_half_away_down", 1, 2, {{0, -1}}, {{0, -1}}},
        ResampleCase{"full_range", 1, 2, {{-32768, 32767}, {-32768}}, {{-32768, -1}, {32767, -1}}},
        // Equal rates copy the input.
        ResampleCase{"equal", 16000, 16000, {{5, -7}, {9}}, {{5, -7}, {9}}},
        ResampleCase{"empty_first", 48000, 16000, {{}, {4, 5, 6, 7}}, {{}, {4}}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(Pcm, ResamplerKeepsNoStateForEqualRatesOrEmptyInput) {
  Resampler equal(16000, 16000);
  Samples out;
  equal.process(Samples{1, 2, 3}, out);
  EXPECT_EQ(equal.position(), 0u);
  EXPECT_FALSE(equal.last_sample().has_value());

  Resampler down(48000, 16000);
  down.process(Samples{1, 2, 3, 4}, out);
  const auto position = down.position();
  const auto last = down.last_sample();
  down.process(Samples{}, out);
  EXPECT_EQ(down.position(), position);
  EXPECT_EQ(down.last_sample(), last);
  EXPECT_EQ(last, std::optional<std::int16_t>(4));
}

TEST(Pcm, ResamplerRejectsZeroRates) {
  for (const auto& [source, target] :
       {std::pair<std::uint64_t, std::uint64_t>{0, 16000}, {48000, 0}, {0, 0}}) {
    try {
      Resampler resampler(source, target);
      ADD_FAILURE() << source << " -> " << target << " was accepted";
    } catch (const std::logic_error& error) {
      EXPECT_STREQ(error.what(), "sample rates must be non-zero");
    }
  }
}

// Splitting a stream into packets of any size must not change the output: a resampler
// that mishandles its carried sample or position drifts or repeats samples at the joins.
TEST(Pcm, ResamplerOutputDoesNotDependOnPacketBoundaries) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  std::uniform_int_distribution<std::size_t> packet(1, 700);
  Samples input(44100);
  for (auto& s : input) s = static_cast<std::int16_t>(sample(random));

  for (const auto& [source, target] : {std::pair<std::uint64_t, std::uint64_t>{44100, 16000},
                                       {48000, 16000},
                                       {8000, 16000},
                                       {22050, 16000}}) {
    Resampler whole(source, target);
    Samples expected;
    whole.process(input, expected);

    Resampler split(source, target);
    Samples actual;
    for (std::size_t at = 0; at < input.size();) {
      const std::size_t n = std::min(packet(random), input.size() - at);
      split.process(std::span(input).subspan(at, n), actual);
      at += n;
    }
    EXPECT_EQ(actual, expected) << source << " -> " << target;
    // One output per target period, the last input sample waiting for its successor.
    const double ideal = static_cast<double>(input.size() - 1) * static_cast<double>(target) /
                         static_cast<double>(source);
    EXPECT_NEAR(static_cast<double>(actual.size()), std::ceil(ideal), 1.0);
  }
}

struct F32Case {
  const char* name;
  std::size_t channels;
  std::vector<float> input;
  Samples expected;
  friend void PrintTo(const F32Case& c, std::ostream* os) { *os << c.name; }
};

class DownmixF32 : public ::testing::TestWithParam<F32Case> {};

TEST_P(DownmixF32, Vectors) {
  const F32Case& c = GetParam();
  Samples out = {-5};
  downmix_f32_to_mono_i16(c.input, c.channels, out);
  Samples expected = {-5};
  expected.insert(expected.end(), c.expected.begin(), c.expected.end());
  EXPECT_EQ(out, expected);
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Pcm, DownmixF32,
    ::testing::Values(
        F32Case{"full_scale", 2, {1.0f, 1.0f}, {32767}},
        F32Case{"clamped_high", 2, {2.0f, 2.0f}, {32767}},
        F32Case{"negative_full_scale", 2, {-1.0f, -1.0f}, {-32767}},
        F32Case{"clamped_low_never_min", 2, {-2.0f, -2.0f}, {-32767}},
        F32Case{"half_rounds_away", 1, {0.5f, -0.5f}, {16384, -16384}},
        F32Case{"mean_of_channels", 2, {0.5f, -0.25f}, {4096}},
        F32Case{"three_channels", 3, {0.5f, 0.5f, 0.5f, 0.0f, 0.0f, -0.3f}, {16384, -3277}},
        F32Case{"negative_zero", 1, {-0.0f}, {0}}, F32Case{"nan_is_zero", 1, {kNaN}, {0}},
        F32Case{"nan_frame_is_zero", 2, {kNaN, 1.0f, 1.0f, 1.0f}, {0, 32767}},
        F32Case{"infinities_clamp", 2, {kInf, kInf, -kInf, -kInf}, {32767, -32767}},
        F32Case{"opposite_infinities_are_nan", 2, {kInf, -kInf}, {0}},
        F32Case{"partial_frame_ignored", 2, {1.0f, 1.0f, 0.5f, 0.5f, 1.0f}, {32767, 16384}},
        F32Case{"no_channels", 0, {1.0f, 1.0f}, {}}, F32Case{"empty", 2, {}, {}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

struct I16Case {
  const char* name;
  std::size_t channels;
  Samples input;
  Samples expected;
  friend void PrintTo(const I16Case& c, std::ostream* os) { *os << c.name; }
};

class DownmixI16 : public ::testing::TestWithParam<I16Case> {};

TEST_P(DownmixI16, Vectors) {
  const I16Case& c = GetParam();
  Samples out = {-5};
  downmix_i16_to_mono(c.input, c.channels, out);
  Samples expected = {-5};
  expected.insert(expected.end(), c.expected.begin(), c.expected.end());
  EXPECT_EQ(out, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Pcm, DownmixI16,
    ::testing::Values(
        I16Case{"half_up", 2, {1, 2}, {2}}, I16Case{"half_down", 2, {-1, -2}, {-2}},
        I16Case{"minus_half", 2, {1, -2}, {-1}}, I16Case{"two_thirds", 3, {1, 1, 0}, {1}},
        I16Case{"one_third", 3, {1, 0, 0}, {0}}, I16Case{"minus_two_thirds", 3, {-1, -1, 0}, {-1}},
        I16Case{"extremes", 2, {32767, 32767, -32768, -32768, -32768, 32767}, {32767, -32768, -1}},
        I16Case{"mono_copies", 1, {3, -4, 5}, {3, -4, 5}},
        I16Case{"partial_frame_ignored", 2, {1, 1, 2, 2, 9}, {1, 2}},
        I16Case{"no_channels", 0, {1, 2}, {}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(Pcm, DownmixI16IgnoresChannelCountsBeyond32Bits) {
  Samples out;
  const Samples input = {1, 2, 3};
  downmix_i16_to_mono(input, std::size_t{1} << 31, out);
  EXPECT_TRUE(out.empty());
}

TEST(Pcm, ZeroIfMuted) {
  Samples samples = {1, -2, 3};
  zero_if_muted(false, samples);
  EXPECT_EQ(samples, (Samples{1, -2, 3}));
  zero_if_muted(true, samples);
  EXPECT_EQ(samples, (Samples{0, 0, 0}));
}

}  // namespace
}  // namespace zarn::core
