/*
 * Tests that ManualClock moves only forward and only when told, that concurrent advances all
 * count, that saturating_add clamps at kNoDeadline, and that only the manual clock accepts
 * observers.
 */
#include "runtime/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace zarn::runtime {
namespace {

using namespace std::chrono_literals;

TEST(ManualClockTest, MovesOnlyForwardAndOnlyWhenTold) {
  ManualClock clock;
  const Instant start = clock.now();
  EXPECT_EQ(start, ManualClock::kDefaultStart);
  EXPECT_EQ(clock.now(), start);

  clock.advance(64ms);
  EXPECT_EQ(clock.now(), start + 64ms);
  clock.advance(-10ms);  // ignored
  EXPECT_EQ(clock.now(), start + 64ms);
  clock.advance_to(start + 10ms);  // earlier: ignored
  EXPECT_EQ(clock.now(), start + 64ms);
  clock.advance_to(start + 1s);
  EXPECT_EQ(clock.now(), start + 1s);
}

// Four threads each add 1000 steps of 1 ms. The atomic add loses none, giving exactly 4000 ms.
TEST(ManualClockTest, ConcurrentAdvancesAllCount) {
  ManualClock clock;
  const Instant start = clock.now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) clock.advance(1ms);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(clock.now(), start + 4000ms);
}

// Duration::max from a base an hour past the epoch would overflow, so it clamps to kNoDeadline,
// and kNoDeadline plus 1 ns stays there.
TEST(ClockTest, SaturatingAdd) {
  const Instant base = ManualClock::kDefaultStart;
  EXPECT_EQ(saturating_add(base, 5s), base + 5s);
  EXPECT_EQ(saturating_add(base, -5s), base);
  EXPECT_EQ(saturating_add(base, Duration::max()), kNoDeadline);
  EXPECT_EQ(saturating_add(kNoDeadline, 1ns), kNoDeadline);
}

TEST(ClockTest, OnlyTheManualClockReportsJumps) {
  // An empty weak_ptr is enough to see the return value. The manual clock stores it and prunes it
  // as expired at the next observe.
  EXPECT_FALSE(SystemClock::instance().observe({}));
  ManualClock manual;
  EXPECT_TRUE(manual.observe({}));
  const Instant a = SystemClock::instance().now();
  EXPECT_LE(a, SystemClock::instance().now());
}

}  // namespace
}  // namespace zarn::runtime
