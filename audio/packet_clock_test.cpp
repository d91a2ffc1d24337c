#include "audio/packet_clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <ostream>

namespace zarn::audio {

void PrintTo(const PacketVerdict& verdict, std::ostream* os) {
  *os << debug_text(verdict);
}

namespace {

using namespace std::chrono_literals;

const PacketVerdict kInOrder{PacketVerdict::InOrder{}};

PacketVerdict gap(std::uint64_t frames, std::uint64_t at_16k) {
  return {PacketVerdict::Gap{frames, at_16k}};
}
PacketVerdict jump(std::uint64_t frames) {
  return {PacketVerdict::Jump{frames}};
}

// Feeds a steady run of packets; every one must be in order. Returns the next position.
std::uint64_t feed_steady(PacketClock& clock, std::uint64_t position, std::uint64_t step,
                          std::uint32_t frames, int packets) {
  for (int k = 0; k < packets; ++k) {
    EXPECT_EQ(clock.on_packet(position, frames, false), kInOrder) << "packet " << k;
    position += step;
  }
  return position;
}

const SampleLayout k16kMono{16000, 1, SampleFormat::I16};

TEST(PacketClock, LocksWithoutReportAfterFiftyDeltasAtTheStreamRate) {
  PacketClock clock(k16kMono, 16000, std::nullopt);
  std::uint64_t position = feed_steady(clock, 1000, 160, 160, 50);
  EXPECT_FALSE(clock.locked());
  // Until then a missing span is not reported: packets are placed by frame count.
  EXPECT_EQ(clock.expected_position(), 50u * 160);
  feed_steady(clock, position, 160, 160, 1);  // the 51st packet fills the history
  EXPECT_TRUE(clock.locked());
  EXPECT_FALSE(clock.take_rate_report().has_value());
  EXPECT_EQ(clock.position_rate(), 16000u);
}

TEST(PacketClock, DiscontinuityAndZeroDeltasStayOutOfTheHistory) {
  PacketClock clock(k16kMono, 16000, std::nullopt);
  std::uint64_t position = feed_steady(clock, 0, 160, 160, 20);
  EXPECT_EQ(clock.on_packet(position, 160, true), kInOrder);  // no entry
  position += 160;
  EXPECT_EQ(clock.on_packet(position, 160, false), kInOrder);
  EXPECT_EQ(clock.on_packet(position, 160, false), kInOrder);  // delta 0: no entry
  position += 160;
  position = feed_steady(clock, position, 160, 160, 29);
  EXPECT_FALSE(clock.locked());  // 49 entries
  feed_steady(clock, position, 160, 160, 1);
  EXPECT_TRUE(clock.locked());
}

struct LearnedRateCase {
  const char* name;
  std::uint64_t units_per_packet;  // device-position units per 160-frame packet
  RateReport report;
  PacketVerdict first_placed;  // the verdict of the packet that adopts the rate
  bool exact;                  // the adopted rate is the counter's true rate
  friend void PrintTo(const LearnedRateCase& c, std::ostream* os) { *os << c.name; }
};

class LearnedRate : public ::testing::TestWithParam<LearnedRateCase> {};

// A 16 kHz stream whose configured position rate is 16000 but whose counter runs faster.
TEST_P(LearnedRate, AdoptsTheRefinedMeasurement) {
  const LearnedRateCase& c = GetParam();
  const auto& adopted = std::get<RateReport::Adopted>(c.report.value);
  PacketClock clock(k16kMono, 16000, std::nullopt);
  std::uint64_t position = feed_steady(clock, 77, c.units_per_packet, 160, 50);
  EXPECT_FALSE(clock.take_rate_report().has_value());
  EXPECT_EQ(clock.on_packet(position, 160, false), c.first_placed);
  position += c.units_per_packet;
  EXPECT_EQ(clock.take_rate_report(), c.report);
  EXPECT_FALSE(clock.take_rate_report().has_value());  // taken
  EXPECT_TRUE(clock.locked());
  EXPECT_EQ(clock.position_rate(), adopted.adopted);
  if (!c.exact) return;

  // Later packets are placed by the adopted rate: in order, and a lost packet is a gap of
  // one packet's frames.
  position = feed_steady(clock, position, c.units_per_packet, 160, 120);
  EXPECT_FALSE(clock.take_rate_report().has_value());  // the new history agrees
  EXPECT_EQ(clock.on_packet(position + c.units_per_packet, 160, false), gap(160, 160));
}

INSTANTIATE_TEST_SUITE_P(
    PacketClock, LearnedRate,
    ::testing::Values(
        // Ratio 3.0: D = 48000, snapped to itself.
        LearnedRateCase{"snaps_to_48000",
                        480,
                        {RateReport::Adopted{16000, 16000, 48000, 48000}},
                        kInOrder,
                        true},
        // 447/160 * 16000 = 44700: 1.4 % from 44100, which it snaps to; placed at 44100 the
        // 50 deltas (22350 units) come to 8109 frames where 8000 were expected.
        LearnedRateCase{"snaps_to_44100",
                        447,
                        {RateReport::Adopted{16000, 16000, 44100, 44700}},
                        gap(109, 109),
                        false},
        // 46000: the nearest standard rate (44100) is more than 2 % away.
        LearnedRateCase{"does_not_snap",
                        460,
                        {RateReport::Adopted{16000, 16000, 46000, 46000}},
                        kInOrder,
                        true}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(PacketClock, MeasurementWithinThreePercentAgrees) {
  const SampleLayout layout{48000, 2, SampleFormat::F32};
  PacketClock clock(layout, 48000, std::nullopt);
  // 490 units per 480 frames: 49000 per second, 2.1 % off.
  for (std::uint64_t k = 0; k < 80; ++k) clock.on_packet(k * 490, 480, false);
  EXPECT_TRUE(clock.locked());
  EXPECT_FALSE(clock.take_rate_report().has_value());
  EXPECT_EQ(clock.position_rate(), 48000u);
}

TEST(PacketClock, AgreementIsJudgedAgainstTheCurrentRateNotTheConfiguredOne) {
  // Configured at 16000, the counter runs at 48000 and that rate is adopted.
  PacketClock clock(k16kMono, 16000, std::nullopt);
  std::uint64_t position = feed_steady(clock, 0, 480, 160, 51);
  ASSERT_EQ(clock.take_rate_report(),
            (RateReport{RateReport::Adopted{16000, 16000, 48000, 48000}}));
  // The counter then runs at 47000 (2.1 % below the current rate, far from the
  // configured one, and too far from 48000 to snap to it): that still agrees.
  for (int k = 0; k < 120; ++k, position += 470) {
    EXPECT_EQ(clock.on_packet(position, 160, false), kInOrder) << k;
    EXPECT_FALSE(clock.take_rate_report().has_value()) << k;
  }
  EXPECT_EQ(clock.position_rate(), 48000u);
}

TEST(PacketClock, ImplausibleMeasurementIsReportedOnceAndChangesNothing) {
  struct Case {
    std::uint64_t units;  // per 160 frames
    std::uint64_t measured;
  };
  for (const Case& c : {Case{32, 3200}, Case{4800, 480000}}) {
    PacketClock clock(k16kMono, 16000, std::nullopt);
    std::uint64_t position = 0;
    for (int k = 0; k < 51; ++k, position += c.units) clock.on_packet(position, 160, false);
    EXPECT_EQ(clock.take_rate_report(),
              (RateReport{RateReport::Implausible{16000, 16000, c.measured}}))
        << c.units;
    EXPECT_TRUE(clock.locked());
    EXPECT_EQ(clock.position_rate(), 16000u);
    for (int k = 0; k < 100; ++k, position += c.units) clock.on_packet(position, 160, false);
    EXPECT_FALSE(clock.take_rate_report().has_value()) << c.units;
  }
}

TEST(PacketClock, ConfiguredZeroRateStartsAtOne) {
  PacketClock clock(k16kMono, 0, std::nullopt);
  EXPECT_EQ(clock.position_rate(), 1u);
}

// A 44.1 kHz stream with a position counter at 88200 (2 units per frame), locked.
PacketClock locked_double_rate_clock(std::uint64_t& position) {
  PacketClock clock({44100, 2, SampleFormat::F32}, 88200, std::nullopt);
  position = feed_steady(clock, 0, 882, 441, 51);
  EXPECT_TRUE(clock.locked());
  EXPECT_FALSE(clock.take_rate_report().has_value());
  return clock;
}

TEST(PacketClock, LockedWithDifferentRatesAbsorbsJitterUpTo16Frames) {
  struct Case {
    std::int64_t extra_units;  // 2 units per frame; negative: the packet starts early
    PacketVerdict verdict;
    std::int64_t placed_at;  // frames from the expected position where it was placed
  };
  // 17 frames at 44.1 kHz are floor(17 * 16000 / 44100) = 6 samples at 16 kHz.
  for (const Case& c : {Case{20, kInOrder, 0}, Case{32, kInOrder, 0}, Case{34, gap(17, 6), 17},
                        Case{2 * 441, gap(441, 160), 441},
                        // Early by up to 16 frames is jitter too; by 17 it is an overlap.
                        Case{-20, kInOrder, 0}, Case{-32, kInOrder, 0}, Case{-34, kInOrder, -17}}) {
    std::uint64_t position = 0;
    PacketClock clock = locked_double_rate_clock(position);
    const std::uint64_t expected = clock.expected_position();
    EXPECT_EQ(clock.on_packet(position + c.extra_units, 441, false), c.verdict) << c.extra_units;
    EXPECT_EQ(clock.expected_position(), expected + c.placed_at + 441) << c.extra_units;
  }
}

TEST(PacketClock, LockedWithEqualRatesReportsEveryMissingFrame) {
  PacketClock clock(k16kMono, 16000, std::nullopt);
  std::uint64_t position = feed_steady(clock, 0, 160, 160, 51);
  EXPECT_EQ(clock.on_packet(position + 1, 160, false), gap(1, 1));
  position += 1 + 160;
  EXPECT_EQ(clock.on_packet(position, 160, false), kInOrder);
  // An overlap is not reported.
  EXPECT_EQ(clock.on_packet(position + 100, 160, false), kInOrder);
  EXPECT_EQ(clock.expected_position(), position + 100 + 160);
}

TEST(PacketClock, GapAt48kCountsSixteenKilohertzSamples) {
  // The 16 kHz figure is rounded down: 481 and 482 frames are 160.33 and 160.67 samples.
  for (const std::uint64_t missing : {481u, 482u}) {
    PacketClock clock({48000, 2, SampleFormat::F32}, 48000, std::nullopt);
    std::uint64_t position = feed_steady(clock, 0, 480, 480, 51);
    EXPECT_EQ(clock.on_packet(position + missing, 480, false), gap(missing, 160));
  }
}

struct ThresholdCase {
  std::uint32_t rate;
  std::optional<std::chrono::nanoseconds> threshold;
  std::optional<std::uint64_t> frames;
};

TEST(PacketClock, ThresholdInStreamFrames) {
  constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();
  for (const ThresholdCase& c :
       {ThresholdCase{16000, 2s, 32000}, ThresholdCase{44100, 1500ms, 66150},
        ThresholdCase{48000, 1ns, 0}, ThresholdCase{48000, std::nullopt, std::nullopt},
        ThresholdCase{4294967295u, std::chrono::nanoseconds::max(), kU64Max}}) {
    PacketClock clock({c.rate, 1, SampleFormat::I16}, c.rate, c.threshold);
    EXPECT_EQ(clock.threshold_frames(), c.frames) << c.rate;
  }
}

TEST(PacketClock, JumpAtTheThresholdWhenLocked) {
  for (const auto& [missing, verdict] : {std::pair{std::uint64_t{31999}, gap(31999, 31999)},
                                         std::pair{std::uint64_t{32000}, jump(32000)}}) {
    PacketClock clock(k16kMono, 16000, 2s);
    const std::uint64_t position = feed_steady(clock, 0, 160, 160, 51);
    EXPECT_EQ(clock.on_packet(position + missing, 160, false), verdict);
  }
}

TEST(PacketClock, LearningPhaseReportsJumpsButNoGaps) {
  PacketClock clock(k16kMono, 16000, 2s);
  std::uint64_t position = feed_steady(clock, 0, 160, 160, 10);
  const std::uint64_t expected = clock.expected_position();
  EXPECT_EQ(clock.on_packet(position + 31999, 160, false), kInOrder);
  EXPECT_EQ(clock.expected_position(), expected + 160);
  position += 31999 + 160;
  EXPECT_EQ(clock.on_packet(position + 32000, 160, false), jump(32000));
  EXPECT_EQ(clock.expected_position(), expected + 160);  // left unchanged
}

TEST(PacketClock, LearningPhaseConvertsDeltasAtTheConfiguredRate) {
  // 48 kHz counter, 16 kHz stream: a jump of 96000 units is 32000 frames (2 s).
  PacketClock clock(k16kMono, 48000, 2s);
  std::uint64_t position = feed_steady(clock, 0, 480, 160, 5);
  EXPECT_EQ(clock.on_packet(position + 95997, 160, false), kInOrder);  // 31999 frames
  position += 95997 + 480;
  EXPECT_EQ(clock.on_packet(position + 96000, 160, false), jump(32000));
}

TEST(PacketClock, BackwardsPositionReanchorsSilently) {
  PacketClock clock(k16kMono, 16000, 2s);
  feed_steady(clock, 100000, 160, 160, 60);
  ASSERT_TRUE(clock.locked());
  const std::uint64_t expected = clock.expected_position();
  EXPECT_EQ(clock.on_packet(500, 160, false), kInOrder);
  EXPECT_EQ(clock.expected_position(), expected + 160);
  // The packet is the new anchor, placed where the stream had got to: the next ones
  // follow on from there, and a late one is measured from there.
  feed_steady(clock, 660, 160, 160, 70);  // in order from the new anchor, across measurements
  EXPECT_EQ(clock.expected_position(), expected + 71 * 160);
  EXPECT_EQ(clock.on_packet(660 + 70 * 160 + 5, 160, false), gap(5, 5));
  EXPECT_FALSE(clock.take_rate_report().has_value());
}

TEST(PacketClock, RateChangeWhileLockedReanchorsOnThePreviousPacket) {
  PacketClock clock(k16kMono, 16000, std::nullopt);
  std::uint64_t position = feed_steady(clock, 0, 160, 160, 51);
  ASSERT_TRUE(clock.locked());
  // The counter now runs three times as fast: gaps until the median flips to 3.
  position += 320;
  int gaps = 0;
  std::optional<RateReport> report;
  while (!report && gaps < 60) {
    const std::uint64_t expected = clock.expected_position();
    const PacketVerdict verdict = clock.on_packet(position, 160, false);
    report = clock.take_rate_report();
    if (!report) {
      EXPECT_EQ(verdict, gap(320, 320));
      ++gaps;
    } else {
      // Placed by the new rate from the previous packet: right where the stream had got to.
      EXPECT_EQ(verdict, kInOrder);
      EXPECT_EQ(clock.expected_position(), expected + 160);
    }
    position += 480;
  }
  EXPECT_EQ(gaps, 25);
  EXPECT_EQ(report, (RateReport{RateReport::Adopted{16000, 16000, 48000, 48000}}));
  feed_steady(clock, position, 480, 160, 100);
  EXPECT_FALSE(clock.take_rate_report().has_value());
}

}  // namespace
}  // namespace zarn::audio
