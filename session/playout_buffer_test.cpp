#include "session/playout_buffer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <utility>
#include <vector>

namespace zarn::host {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::vector<std::int16_t> ramp(std::size_t count, std::int16_t first) {
  std::vector<std::int16_t> samples(count);
  std::iota(samples.begin(), samples.end(), first);
  return samples;
}

// (start, size, first sample) of each run.
struct RunShape {
  std::uint64_t start;
  std::size_t size;
  std::int16_t first;
  bool operator==(const RunShape&) const = default;
};

std::vector<RunShape> shape(const PlayoutBuffer& buffer) {
  std::vector<RunShape> runs;
  for (const auto& [start, samples] : buffer) runs.push_back({start, samples.size(), samples[0]});
  return runs;
}

TEST(PlayoutBuffer, NewerAudioReplacesWhatLayAtOrAfterItsPlace) {
  struct Case {
    const char* name;
    std::uint64_t start;
    std::vector<RunShape> after;
  };
  // Runs [100, 200) of 1.. and [300, 400) of 101.., then 50 samples of 1000.. stored.
  for (const Case& c : {
           Case{"after both", 500, {{100, 100, 1}, {300, 100, 101}, {500, 50, 1000}}},
           Case{"inside the second", 350, {{100, 100, 1}, {300, 50, 101}, {350, 50, 1000}}},
           Case{"on the second's start", 300, {{100, 100, 1}, {300, 50, 1000}}},
           Case{"between the two", 250, {{100, 100, 1}, {250, 50, 1000}}},
           Case{"before both", 0, {{0, 50, 1000}}},
       }) {
    PlayoutBuffer buffer;
    buffer.store(100, ramp(100, 1));
    buffer.store(300, ramp(100, 101));
    buffer.store(c.start, ramp(50, 1000));
    EXPECT_EQ(shape(buffer), c.after) << c.name;
  }
}

TEST(PlayoutBuffer, PlaysTheBlockAndKeepsTheRestOfARunThatReachesPastIt) {
  PlayoutBuffer buffer;
  buffer.store(0, ramp(10, 1));     // partly behind the block: its first 4 are dropped
  buffer.store(12, ramp(6, 100));   // wholly inside
  buffer.store(20, ramp(10, 200));  // reaches past the block's end at 24
  std::vector<std::int16_t> block(20, -1);
  buffer.play_into(4, block);
  const std::vector<std::int16_t> expected{5,   6,   7,   8,   9,  10, -1,  -1,  100, 101,
                                           102, 103, 104, 105, -1, -1, 200, 201, 202, 203};
  EXPECT_EQ(block, expected);
  EXPECT_EQ(shape(buffer), (std::vector<RunShape>{{24, 6, 204}}));

  std::vector<std::int16_t> next(4, -1);
  buffer.play_into(40, next);  // the block passed the rest by: dropped, nothing copied
  EXPECT_EQ(next, std::vector<std::int16_t>(4, -1));
  EXPECT_TRUE(buffer.empty());
}

TEST(PlayoutBuffer, ShiftMovesEveryRunAndSaturatesAtTheEndOfTheRange) {
  PlayoutBuffer buffer;
  buffer.store(10, ramp(5, 1));
  buffer.store(20, ramp(5, 50));
  buffer.shift(100);
  EXPECT_EQ(shape(buffer), (std::vector<RunShape>{{110, 5, 1}, {120, 5, 50}}));
  // Both land on the last position: the earlier run stays, the later one goes.
  buffer.shift(kMax - 115);
  EXPECT_EQ(shape(buffer), (std::vector<RunShape>{{kMax - 5, 5, 1}, {kMax, 5, 50}}));
  buffer.shift(10);
  EXPECT_EQ(shape(buffer), (std::vector<RunShape>{{kMax, 5, 1}}));
}

TEST(PlayoutBuffer, ABlockAtTheEndOfTheRangeEndsThere) {
  PlayoutBuffer buffer;
  buffer.store(kMax - 3, ramp(8, 1));
  std::vector<std::int16_t> block(8, -1);
  buffer.play_into(kMax - 5, block);
  // The block's end saturates at kMax: the run's samples from kMax on stay buffered.
  EXPECT_EQ(block, (std::vector<std::int16_t>{-1, -1, 1, 2, 3, -1, -1, -1}));
  EXPECT_EQ(shape(buffer), (std::vector<RunShape>{{kMax, 5, 4}}));
}

}  // namespace
}  // namespace zarn::host
