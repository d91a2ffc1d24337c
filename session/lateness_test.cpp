#include "session/lateness.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zarn::host {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr runtime::Instant kStart = runtime::ManualClock::kDefaultStart;

// One arrival: a chunk of `length` samples at `now`, placed so that it is `behind`
// samples behind and, when `late`, entirely behind the cursor.
struct Arrival {
  runtime::Duration at;
  I128 behind;
  bool late;
  std::uint64_t length = 1024;
};

std::optional<std::uint64_t> arrive(ChannelStage& stage, const Arrival& a,
                                    std::uint64_t delay = 0) {
  const runtime::Instant now = kStart + a.at;
  const I128 position = samples_between(kStart, now) - a.behind - 1024;
  stage.cursor = a.late ? clamp_u64(position + a.length + delay) : clamp_u64(position);
  return record_arrival(stage, 0, delay, position, position + a.length, now);
}

ChannelStage fresh_stage() {
  ChannelStage stage;
  stage.started_at = kStart;
  stage.last_audio_at = kStart;
  return stage;
}

struct RunsCase {
  const char* name;
  std::vector<Arrival> arrivals;
  std::optional<std::uint64_t> need;  // after the last arrival
};

class LatenessRunsTest : public ::testing::TestWithParam<RunsCase> {};

TEST_P(LatenessRunsTest, DecidesOnTheLastArrival) {
  ChannelStage stage = fresh_stage();
  const std::vector<Arrival>& arrivals = GetParam().arrivals;
  for (std::size_t k = 0; k + 1 < arrivals.size(); ++k) arrive(stage, arrivals[k]);
  EXPECT_EQ(arrive(stage, arrivals.back()), GetParam().need);
}

INSTANTIATE_TEST_SUITE_P(
    Histories, LatenessRunsTest,
    ::testing::Values(
        // Three runs apart from each other: the median of their largest lateness.
        RunsCase{"ThreeSeparateRuns",
                 {{seconds(1), 1000, true}, {seconds(2), 3000, true}, {seconds(3), 2000, true}},
                 2000},
        RunsCase{"TwoRunsAreNotEnough",
                 {{seconds(1), 1000, true}, {seconds(2), 3000, true}},
                 std::nullopt},
        // Arrivals 64 ms apart are one run.
        RunsCase{"OneRunOfThreeChunks",
                 {{milliseconds(1000), 1000, true},
                  {milliseconds(1064), 1400, true},
                  {milliseconds(1128), 1200, true}},
                 std::nullopt},
        // The runs carried too little of the audio that arrived.
        RunsCase{"RunsAmongMuchOnTimeAudio",
                 {{milliseconds(500), 0, false, 300000},
                  {seconds(1), 1000, true},
                  {seconds(2), 3000, true},
                  {seconds(3), 2000, true}},
                 std::nullopt},
        // A run whose lateness grew by 32 ms or more starts afresh.
        RunsCase{"GrowingLatenessOpensRuns",
                 {{milliseconds(1000), 1000, true},
                  {milliseconds(1064), 1600, true},
                  {milliseconds(1128), 2200, true}},
                 1600},
        // A run that is over ages out of the 10 s history.
        RunsCase{"OldRunsAgeOut",
                 {{seconds(1), 1000, true}, {seconds(12), 3000, true}, {seconds(13), 2000, true}},
                 std::nullopt},
        RunsCase{"NotSignificant", {{seconds(1), 100, false}}, std::nullopt}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(Lateness, ThreeSecondsOfLatenessAskForTheLargestRecentLateness) {
  ChannelStage stage = fresh_stage();
  std::optional<std::uint64_t> need;
  int arrivals = 0;
  for (int ms = 2000; !need && ms < 8000; ms += 64, ++arrivals) {
    need = arrive(stage, Arrival{milliseconds(ms), 1500 + ms / 64, true});
  }
  ASSERT_TRUE(need);
  // The run began at 2 s; the first arrival 3 s later decides.
  EXPECT_EQ(arrivals, 48);
  EXPECT_EQ(*need, 1500u + (2000 + 47 * 64) / 64);
}

TEST(Lateness, MarginsFoldIntoTheSmallestSeen) {
  ChannelStage stage = fresh_stage();
  arrive(stage, Arrival{milliseconds(1000), 1000, false}, 5000);
  EXPECT_FALSE(stage.minimum_margin);  // the newest record is not settled yet
  arrive(stage, Arrival{milliseconds(1064), 4500, false}, 5000);
  EXPECT_EQ(stage.minimum_margin, 4000u);
  forget_arrivals(stage);
  EXPECT_EQ(stage.minimum_margin, 500u);
  EXPECT_TRUE(stage.arrival_history.empty());
  LateRecord far_behind;
  far_behind.behind = 9000;
  far_behind.delay = 5000;
  fold_into_margin(stage, far_behind);
  EXPECT_EQ(stage.minimum_margin, 0u);
}

TEST(Lateness, SamplesBetweenRoundTowardZero) {
  EXPECT_TRUE(samples_between(kStart, kStart + std::chrono::nanoseconds(62499)) == 0);
  EXPECT_TRUE(samples_between(kStart, kStart + milliseconds(64)) == 1024);
  EXPECT_TRUE(samples_between(kStart + std::chrono::nanoseconds(62501), kStart) == -1);
}

}  // namespace
}  // namespace zarn::host
