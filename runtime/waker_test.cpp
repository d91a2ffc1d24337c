#include "runtime/waker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace zarn::runtime {
namespace {

using namespace std::chrono_literals;

TEST(WakerTest, WakeBeforeWaitIsKeptAndWakesDoNotCount) {
  Waker waker;
  EXPECT_FALSE(waker.poll());
  waker.wake();
  waker.wake();
  waker.wake();
  // One pending wake: the first wait returns at once, the second has none left.
  EXPECT_EQ(waker.wait_until(kNoDeadline), WakeReason::Woken);
  EXPECT_FALSE(waker.poll());
  waker.wake();
  EXPECT_TRUE(waker.poll());
  EXPECT_FALSE(waker.poll());
}

TEST(WakerTest, PendingWakeWinsOverPassedDeadline) {
  Waker waker;
  waker.wake();
  EXPECT_EQ(waker.wait_until(SteadyClock::now() - 1s), WakeReason::Woken);
  EXPECT_EQ(waker.wait_until(SteadyClock::now() - 1s), WakeReason::DeadlineReached);
}

TEST(WakerTest, RealTimeDeadlineEndsTheWait) {
  Waker waker;
  const Instant start = SteadyClock::now();
  EXPECT_EQ(waker.wait_until(start + 20ms), WakeReason::DeadlineReached);
  EXPECT_GE(SteadyClock::now(), start + 20ms);
}

TEST(WakerTest, WakeFromAnotherThreadEndsAWait) {
  Waker waker;
  std::thread producer([copy = waker] { copy.wake(); });
  // Bounded: a lost wake shows as DeadlineReached instead of a hang.
  EXPECT_EQ(waker.wait_until(SteadyClock::now() + 5s), WakeReason::Woken);
  producer.join();
}

TEST(WakerTest, NoWakeIsLostUnderContention) {
  // Each round the producer wakes once after the consumer announced it is about to
  // wait; a lost wake would make a bounded wait time out.
  Waker waker;
  std::atomic<int> round{0};
  constexpr int kRounds = 2000;
  std::thread producer([&] {
    for (int i = 1; i <= kRounds; ++i) {
      while (round.load() < i) std::this_thread::yield();
      waker.wake();
    }
  });
  int timeouts = 0;
  for (int i = 1; i <= kRounds; ++i) {
    round.store(i);
    if (waker.wait_until(SteadyClock::now() + 5s) != WakeReason::Woken) ++timeouts;
  }
  producer.join();
  EXPECT_EQ(timeouts, 0);
}

TEST(WakerTest, ManualClockDeadlineWithoutBlocking) {
  ManualClock clock;
  Waker waker(clock);
  const Instant deadline = clock.now() + 64ms;
  clock.advance(64ms);
  EXPECT_EQ(waker.wait_until(deadline), WakeReason::DeadlineReached);
  waker.wake();
  EXPECT_EQ(waker.wait_until(deadline), WakeReason::Woken);
  EXPECT_EQ(&waker.clock(), &clock);
}

TEST(WakerTest, ManualClockWaitEndsOnlyWhenAdvancedPastTheDeadline) {
  ManualClock clock;
  Waker waker(clock);
  const Instant deadline = clock.now() + 100ms;
  auto result = std::async(std::launch::async, [&] { return waker.wait_until(deadline); });

  clock.advance(99ms);
  // Short of the deadline the waiter stays (a real second means nothing to it).
  EXPECT_EQ(result.wait_for(30ms), std::future_status::timeout);
  clock.advance(1ms);
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get(), WakeReason::DeadlineReached);
}

TEST(WakerTest, ManualClockWaitEndsOnWake) {
  ManualClock clock;
  Waker waker(clock);
  auto result = std::async(std::launch::async, [&] { return waker.wait_until(kNoDeadline); });
  waker.wake();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get(), WakeReason::Woken);
}

TEST(WakerTest, CallbackRunsAtEveryWake) {
  int calls = 0;
  Waker waker = Waker::with_callback([&] { ++calls; });
  waker.wake();
  waker.wake();
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(waker.poll());
}

TEST(WakerTest, CopiesShareOneState) {
  Waker waker;
  const Waker copy = waker;
  copy.wake();
  EXPECT_TRUE(waker.poll());
}

}  // namespace
}  // namespace zarn::runtime
