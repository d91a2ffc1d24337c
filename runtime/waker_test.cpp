#include "runtime/waker.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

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

TEST(WakerTest, WakeRacingAShortDeadlineIsReportedByThatWaitOrTheNext) {
  // Deadlines of a few microseconds make the owner time out while a wake is on its way,
  // so a notification can land after the wait it was meant for has ended. Every wake
  // must still be reported, and only once.
  Waker waker;
  std::atomic<int> raised{0};
  std::atomic<int> acknowledged{0};
  constexpr int kRounds = 3000;
  std::thread producer([&] {
    for (int i = 1; i <= kRounds; ++i) {
      raised.store(i);
      waker.wake();
      const Instant give_up = SteadyClock::now() + 10s;
      while (acknowledged.load() != i && SteadyClock::now() < give_up) std::this_thread::yield();
    }
  });
  int seen = 0;
  int woken_without_wake = 0;
  const Instant give_up = SteadyClock::now() + 60s;
  while (seen < kRounds && SteadyClock::now() < give_up) {
    const auto slice = std::chrono::microseconds(5 + seen % 40);
    if (waker.wait_until(SteadyClock::now() + slice) != WakeReason::Woken) continue;
    const int round = raised.load();
    if (round == seen) {
      ++woken_without_wake;
      continue;
    }
    seen = round;
    acknowledged.store(seen);
  }
  producer.join();
  EXPECT_EQ(seen, kRounds);
  EXPECT_EQ(woken_without_wake, 0);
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

TEST(WakerTest, TaggedCopiesSayWhichTagWoke) {
  Waker waker;
  const Waker three = waker.tagged(3);
  const Waker five = waker.tagged(5);
  EXPECT_EQ(waker.poll_tags(), 0u);
  three.wake();
  five.wake();
  three.wake();
  EXPECT_EQ(waker.wait_tags_until(kNoDeadline), (WakeTags{1} << 3) | (WakeTags{1} << 5));
  EXPECT_EQ(waker.poll_tags(), 0u);
  // An untagged wake is bit 0; any tag wakes a plain wait.
  waker.wake();
  EXPECT_EQ(waker.poll_tags(), 1u);
  five.wake();
  EXPECT_EQ(waker.wait_until(kNoDeadline), WakeReason::Woken);
  EXPECT_FALSE(waker.poll());
  // Tagged copies are distinct wakers of one state.
  EXPECT_EQ(three, waker.tagged(3));
  EXPECT_TRUE(waker.tagged_id(3) == three.id());
  EXPECT_FALSE(waker.tagged_id(3) == five.id());
  EXPECT_FALSE(three == five);
  EXPECT_FALSE(three == waker);
  EXPECT_EQ(waker.tagged(0), waker);
  EXPECT_THROW((void)waker.tagged(Waker::kMaxTag + 1), std::invalid_argument);
}

TEST(WakerTest, NoTaggedWakeIsLostBetweenManyProducers) {
  // Each producer raises its flag, wakes with its tag and waits until the owner has
  // seen that tag and lowered the flag. A lost wake (or a tag not reported) leaves a
  // producer and the owner waiting for each other: the owner's bounded wait then ends
  // without a tag.
  constexpr unsigned kProducers = 4;
  constexpr int kRounds = 5000;
  Waker waker;
  std::array<std::atomic<bool>, kProducers + 1> raised{};
  std::vector<std::thread> producers;
  for (unsigned tag = 1; tag <= kProducers; ++tag) {
    producers.emplace_back([&raised, tag, copy = waker.tagged(tag)] {
      for (int i = 0; i < kRounds; ++i) {
        raised[tag].store(true);
        copy.wake();
        const Instant give_up = SteadyClock::now() + 10s;
        while (raised[tag].load() && SteadyClock::now() < give_up) std::this_thread::yield();
      }
    });
  }
  int seen = 0;
  int empty_waits = 0;
  int unraised_tags = 0;
  while (seen < static_cast<int>(kProducers) * kRounds && empty_waits == 0) {
    const WakeTags tags = waker.wait_tags_until(SteadyClock::now() + 5s);
    if (tags == 0) ++empty_waits;
    for (unsigned tag = 1; tag <= kProducers; ++tag) {
      if ((tags & (WakeTags{1} << tag)) == 0) continue;
      if (!raised[tag].exchange(false)) ++unraised_tags;
      ++seen;
    }
  }
  for (std::thread& producer : producers) producer.join();
  EXPECT_EQ(empty_waits, 0);
  EXPECT_EQ(unraised_tags, 0);
  EXPECT_EQ(seen, static_cast<int>(kProducers) * kRounds);
}

TEST(WakerTest, ManualClockWaitEndsOnATaggedWakeFromAnotherThread) {
  ManualClock clock;
  Waker waker(clock);
  auto result = std::async(std::launch::async, [&] { return waker.wait_tags_until(kNoDeadline); });
  waker.tagged(7).wake();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get(), WakeTags{1} << 7);
}

}  // namespace
}  // namespace zarn::runtime
