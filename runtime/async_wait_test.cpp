/*
 * Runs each coroutine adapter on a two-thread Runtime. Every test spawns a coroutine and blocks
 * the test thread on its join handle until a 5-second deadline. Other threads send, receive,
 * complete or release at the same time, so the wakes cross threads. The coroutines take the queue
 * or cell as a reference parameter rather than a capture, because a coroutine frame keeps its
 * parameters but not the captures of the temporary lambda that made it.
 */
#include "runtime/async_wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"

namespace zarn::runtime {
namespace {

using namespace std::chrono_literals;

// An upper bound on any wait, so a coroutine that never ends fails the test instead of hanging it.
Instant soon() {
  return SteadyClock::now() + 5s;
}

class AsyncWaitTest : public ::testing::Test {
 protected:
  // Throws when the task is still running at the deadline, so that gtest reports a failure rather
  // than waiting on.
  template <class T>
  JoinResult<T> run(asio::awaitable<T> task) {
    JoinHandle<T> handle = runtime_.spawn(std::move(task));
    auto r = handle.join_until(soon());
    if (!r) throw std::runtime_error("task did not end in time");
    return std::move(*r);
  }

  Runtime runtime_ = std::move(*Runtime::build(2, "zarn-test-async"));
};

TEST_F(AsyncWaitTest, ReceivesItemsSentByAThreadThenTheClose) {
  // With capacity 2 and five items, the producer must block on send until the coroutine drains the
  // queue, so wakes run in both directions.
  auto [tx, rx] = BoundedQueue<int>::make(2);
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 1; i <= 5; ++i) EXPECT_TRUE(tx.send(i).queued());
  });
  auto received = run([](QueueReceiver<int>& queue) -> asio::awaitable<std::vector<int>> {
    std::vector<int> items;
    for (;;) {
      RecvResult<int> r = co_await async_recv(queue);
      // The loop ends at the first status other than Received; the test expects that only after
      // all five items.
      if (r.status != RecvStatus::Received) break;
      items.push_back(*r.item);
    }
    co_return items;
  }(rx));
  producer.join();
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST_F(AsyncWaitTest, WaitingForAQueuedItemTakesNothing) {
  auto [tx, rx] = BoundedQueue<int>::make(2);
  // Nothing queued: a race against a timer is lost, and nothing is taken.
  auto idle = run([](QueueReceiver<int>& queue) -> asio::awaitable<bool> {
    // Nothing is queued, so the 20 ms timer wins and the wait is cancelled.
    co_return co_await with_timeout(20ms, async_wait_queued(queue));
  }(rx));
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle);

  // An item sent by a thread ends the wait and is still there to take.
  std::thread producer([&tx] {
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(tx.try_send(4).queued());
  });
  auto woke = run([](QueueReceiver<int>& queue) -> asio::awaitable<bool> {
    co_return co_await with_timeout(std::chrono::hours(1), async_wait_queued(queue));
  }(rx));
  producer.join();
  ASSERT_TRUE(woke);
  EXPECT_TRUE(*woke);
  // The wait only watched the queue: the item sent by the thread is still there.
  EXPECT_EQ(rx.try_recv().item, 4);

  // The close ends the wait too.
  tx.release();
  auto closed = run([](QueueReceiver<int>& queue) -> asio::awaitable<bool> {
    co_return co_await with_timeout(std::chrono::hours(1), async_wait_queued(queue));
  }(rx));
  ASSERT_TRUE(closed);
  EXPECT_TRUE(*closed);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
}

TEST_F(AsyncWaitTest, SendWaitsForRoomWithoutHoldingAThread) {
  auto [tx, rx] = BoundedQueue<std::string>::make(1);
  // Fills the queue of capacity 1, so the spawned send must wait for room.
  EXPECT_TRUE(tx.try_send("first").queued());
  JoinHandle<SendStatus> sending =
      runtime_.spawn([](QueueSender<std::string> queue) -> asio::awaitable<SendStatus> {
        co_return (co_await async_send(queue, std::string("second"))).status;
      }(tx));
  // Still pending after 20 ms: the send waits for room without finishing.
  EXPECT_FALSE(sending.join_until(SteadyClock::now() + 20ms));  // no room yet
  // Taking "first" makes room, and the waiting send then completes with Sent.
  EXPECT_EQ(*rx.try_recv().item, "first");
  auto r = sending.join_until(soon());
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, SendStatus::Sent);
  EXPECT_EQ(*rx.try_recv().item, "second");
}

TEST_F(AsyncWaitTest, SendWaitingForRoomFailsWhenTheReceiverGoes) {
  auto [tx, rx] = BoundedQueue<int>::make(1);
  EXPECT_TRUE(tx.try_send(1).queued());
  JoinHandle<SendResult<int>> sending =
      runtime_.spawn([](QueueSender<int> queue) -> asio::awaitable<SendResult<int>> {
        co_return co_await async_send(queue, 2);
      }(tx));
  EXPECT_FALSE(sending.join_until(SteadyClock::now() + 20ms));
  // The receiver goes while the send waits; the send ends Closed and hands back the item 2.
  rx.release();
  auto r = sending.join_until(soon());
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->status, SendStatus::Closed);
  EXPECT_EQ((*r)->rejected, 2);
}

TEST_F(AsyncWaitTest, TakesAOneShotCompletedOrReleasedByAThread) {
  // Runs once with a completed cell, which gives its value, and once with a released cell, which
  // gives no value.
  for (const bool complete : {true, false}) {
    SCOPED_TRACE(complete ? "completed" : "released");
    auto [tx, rx] = OneShot<int>::make();
    JoinHandle<OneShotResult<int>> taking =
        runtime_.spawn([](OneShotReceiver<int>& cell) -> asio::awaitable<OneShotResult<int>> {
          co_return co_await async_take(cell);
        }(rx));
    std::thread sender([&tx = tx, complete] {
      if (complete) {
        tx.complete(4);
      } else {
        tx.release();
      }
    });
    auto r = taking.join_until(soon());
    sender.join();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->status, complete ? OneShotStatus::Completed : OneShotStatus::Released);
    if (complete) {
      EXPECT_EQ((*r)->value, 4);
    }
  }
}

TEST_F(AsyncWaitTest, CoroutineAwaitsABlockingJob) {
  auto r = run([](Runtime& rt) -> asio::awaitable<int> {
    JoinHandle<int> job = rt.spawn_blocking([] { return 6 * 7; });
    JoinResult<int> outcome = co_await async_join(job);
    co_return outcome ? *outcome : -1;
  }(runtime_));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42);
}

// An empty queue loses to the 20 ms timer; with an item already queued, the receive wins at once,
// well under the hour-long limit.
TEST_F(AsyncWaitTest, TimeoutIsARaceAgainstATimer) {
  auto [tx, rx] = BoundedQueue<int>::make(1);
  // Nothing arrives: the timer wins and the receive is cancelled.
  auto lost = run([](QueueReceiver<int>& queue) -> asio::awaitable<bool> {
    auto got = co_await with_timeout(20ms, async_recv(queue));
    co_return got.has_value();
  }(rx));
  ASSERT_TRUE(lost);
  EXPECT_FALSE(*lost);

  // Something is there: the operation wins long before the timer.
  EXPECT_TRUE(tx.try_send(8).queued());
  const Instant start = SteadyClock::now();
  auto won = run([](QueueReceiver<int>& queue) -> asio::awaitable<int> {
    auto got = co_await with_timeout(std::chrono::hours(1), async_recv(queue));
    co_return got ? *got->item : -1;
  }(rx));
  ASSERT_TRUE(won);
  EXPECT_EQ(*won, 8);
  EXPECT_LT(SteadyClock::now() - start, 5s);

  // The receiver still works after a cancelled receive.
  EXPECT_TRUE(tx.try_send(9).queued());
  EXPECT_EQ(*rx.try_recv().item, 9);
}

// The void overload: an operation that returns at once gives true, and one held by an hour-long
// timer loses to 10 ms and gives false.
TEST_F(AsyncWaitTest, TimeoutOfAnOperationWithoutValue) {
  auto in_time = run([]() -> asio::awaitable<bool> {
    co_return co_await with_timeout(std::chrono::hours(1),
                                    []() -> asio::awaitable<void> { co_return; }());
  }());
  ASSERT_TRUE(in_time);
  EXPECT_TRUE(*in_time);

  auto late = run([]() -> asio::awaitable<bool> {
    co_return co_await with_timeout(10ms, []() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await timer.async_wait(asio::use_awaitable);
    }());
  }());
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);
}

// Two wakes before any wait leave one pending flag: the first wait returns at once, and the second
// times out, so the result is 1.
TEST_F(AsyncWaitTest, WakesBeforeTheWaitAreKept) {
  auto r = run([]() -> asio::awaitable<int> {
    AsyncWaiter waiter(co_await asio::this_coro::executor);
    waiter.waker().wake();
    waiter.waker().wake();   // wakes do not count
    co_await waiter.wait();  // returns at once
    auto second = co_await with_timeout(10ms, waiter.wait());
    co_return second ? 2 : 1;
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1);
}

}  // namespace
}  // namespace zarn::runtime
