#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/async_wait.hpp"
#include "runtime/one_shot.hpp"

namespace zarn::runtime {
namespace {

using namespace std::chrono_literals;

Instant soon() {
  return SteadyClock::now() + 5s;
}

Runtime build(std::size_t workers = 2) {
  auto runtime = Runtime::build(workers, "zarn-test-rt");
  if (!runtime) throw std::runtime_error(runtime.error().full());
  return std::move(*runtime);
}

asio::awaitable<int> add_later(int a, int b) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
  co_await timer.async_wait(asio::use_awaitable);
  co_return a + b;
}

// Waits on a timer that would run for an hour: only cancellation ends it.
asio::awaitable<void> park(std::shared_ptr<OneShotSender<>> parked = nullptr) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  if (parked) parked->complete();
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(RuntimeTest, BuildNamesEveryWorkerThroughTheHook) {
  std::mutex mutex;
  std::vector<std::string> names;
  auto runtime = Runtime::build(2, "zarn-rt-named", [&](std::string_view name) {
    std::lock_guard lock(mutex);
    names.emplace_back(name);
  });
  ASSERT_TRUE(runtime);
  // Shutdown joins the workers, so each has run its hook by then.
  runtime->shutdown(5s);
  std::lock_guard lock(mutex);
  EXPECT_EQ(names, (std::vector<std::string>{"zarn-rt-named", "zarn-rt-named"}));
}

TEST(RuntimeTest, BuildRefusesZeroWorkers) {
  auto runtime = Runtime::build(0, "zarn-test-rt");
  ASSERT_FALSE(runtime);
  EXPECT_EQ(runtime.error().full(), "a runtime needs at least one worker thread");
}

TEST(RuntimeTest, SpawnDeliversValueAndWakesTheWaker) {
  Runtime runtime = build();
  JoinHandle<int> task = runtime.spawn(add_later(2, 3));
  Waker waker;
  task.attach_waker(waker);
  ASSERT_EQ(waker.wait_until(soon()), WakeReason::Woken);
  auto r = task.try_join();
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, 5);
  EXPECT_TRUE(task.finished());
}

TEST(RuntimeTest, ExceptionEndsTheTaskAsPanicked) {
  Runtime runtime = build();
  JoinHandle<int> task = runtime.spawn([]() -> asio::awaitable<int> {
    co_await add_later(0, 0);
    throw std::runtime_error("handshake failed");
  }());
  auto r = task.join_until(soon());
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().kind, JoinError::Kind::Panicked);
  EXPECT_EQ(r->error().text, "task " + std::to_string(task.id()) + " panicked: handshake failed");
}

TEST(RuntimeTest, AbortCancelsAWaitingCoroutineWithoutWaiting) {
  Runtime runtime = build();
  auto [parked_tx, parked_rx] = OneShot<>::make();
  JoinHandle<> task = runtime.spawn(park(std::make_shared<OneShotSender<>>(std::move(parked_tx))));
  ASSERT_EQ(parked_rx.wait_until(soon()).status, OneShotStatus::Completed);
  EXPECT_FALSE(task.finished());

  task.abort();
  auto r = task.join_until(soon());
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().kind, JoinError::Kind::Cancelled);
  EXPECT_TRUE(task.finished());
  task.abort();  // no effect once finished
}

TEST(RuntimeTest, AbortThroughACopiedTaskHandle) {
  Runtime runtime = build();
  JoinHandle<> task = runtime.spawn(park());
  const TaskHandle copy = task.task();
  EXPECT_EQ(copy.id(), task.id());
  copy.abort();
  auto r = task.join_until(soon());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(copy.finished());
}

TEST(RuntimeTest, AbortReachesACoroutineInsideARace) {
  // The abort cancels the whole `||` race, not only one side of it.
  Runtime runtime = build();
  auto [tx, rx] = BoundedQueue<int>::make(1);
  auto [parked_tx, parked_rx] = OneShot<>::make();
  JoinHandle<bool> task =
      runtime.spawn([](QueueReceiver<int>& queue,
                       std::shared_ptr<OneShotSender<>> parked) -> asio::awaitable<bool> {
        parked->complete();
        auto got = co_await with_timeout(std::chrono::hours(1), async_recv(queue));
        co_return got.has_value();
      }(rx, std::make_shared<OneShotSender<>>(std::move(parked_tx))));
  ASSERT_EQ(parked_rx.wait_until(soon()).status, OneShotStatus::Completed);
  task.abort();
  auto r = task.join_until(soon());
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().kind, JoinError::Kind::Cancelled);
}

TEST(RuntimeTest, BlockOnReturnsTheValueOrRethrows) {
  Runtime runtime = build(1);
  EXPECT_EQ(runtime.block_on(add_later(20, 22)), 42);
  runtime.block_on([]() -> asio::awaitable<void> { co_return; }());
  EXPECT_THROW(runtime.block_on([]() -> asio::awaitable<int> {
    throw std::invalid_argument("bad host");
    co_return 0;
  }()),
               std::invalid_argument);
}

TEST(RuntimeTest, BlockingJobsRunOnThePool) {
  Runtime runtime = build();
  JoinHandle<int> job = runtime.spawn_blocking([] { return 11; });
  auto r = job.join_until(soon());
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, 11);
}

TEST(RuntimeTest, ShutdownCancelsTasksAndReturnsWithinGrace) {
  Runtime runtime = build();
  std::vector<JoinHandle<>> parked;
  for (int i = 0; i < 5; ++i) parked.push_back(runtime.spawn(park()));

  const Instant start = SteadyClock::now();
  runtime.shutdown(2s);
  // Cancellation ends the parked tasks at once; the grace is not used up.
  EXPECT_LT(SteadyClock::now() - start, 1s);
  for (auto& task : parked) {
    auto r = task.try_join();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    EXPECT_TRUE(task.finished());
  }
  // After shutdown nothing runs: a new task ends as cancelled at once.
  JoinHandle<int> late = runtime.spawn(add_later(1, 1));
  auto r = late.try_join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error().kind, JoinError::Kind::Cancelled);
  runtime.shutdown(1s);  // a second call returns at once
}

TEST(RuntimeTest, ShutdownLetsGoOfAWorkerStuckInBlockingCode) {
  Runtime runtime = build(1);
  auto [release_tx, release_rx] = OneShot<>::make();
  auto release = std::make_shared<OneShotReceiver<>>(std::move(release_rx));
  auto [entered_tx, entered_rx] = OneShot<>::make();
  // A coroutine that blocks its worker thread: cancellation cannot reach it.
  JoinHandle<> stuck =
      runtime.spawn([](std::shared_ptr<OneShotReceiver<>> released,
                       std::shared_ptr<OneShotSender<>> entered) -> asio::awaitable<void> {
        entered->complete();
        released->wait_until(SteadyClock::now() + 5s);
        co_return;
      }(release, std::make_shared<OneShotSender<>>(std::move(entered_tx))));
  ASSERT_EQ(entered_rx.wait_until(soon()).status, OneShotStatus::Completed);

  const Instant start = SteadyClock::now();
  runtime.shutdown(50ms);
  const Duration took = SteadyClock::now() - start;
  EXPECT_GE(took, 50ms);
  EXPECT_LT(took, 1s);  // did not wait for the stuck worker

  release_tx.complete();  // the let-go worker ends on its own
  // Its task settles either way: with its value if it got to deliver it before the
  // stopped worker returned, else as cancelled when the context is dropped.
  EXPECT_TRUE(stuck.join_until(soon()));
  EXPECT_TRUE(stuck.finished());
}

}  // namespace
}  // namespace zarn::runtime
