/*
 * Drives BlockingPool with real threads. Each test spawns jobs and passes them OneShot ends, so
 * the test thread can order its steps against theirs, then reads each outcome through a
 * JoinHandle. The tests cover delivered values and thrown exceptions, unique ids, growth when a
 * job waits for a later one, reuse and expiry of idle threads, cooperative abort, shutdown,
 * waiting for threads, waker wakeups, release of captures, and a job that outlives the pool
 * object. Most waits are capped by soon(), so a fault fails an assertion instead of hanging.
 */
#include "runtime/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/one_shot.hpp"

namespace zarn::runtime {
namespace {

using namespace std::chrono_literals;

// Bounds every wait on a real thread, so that a fault fails the test instead of
// hanging it.
Instant soon() {
  return SteadyClock::now() + 5s;
}

TEST(BlockingPoolTest, RunsJobsAndDeliversTheirOutcome) {
  BlockingPool pool;
  JoinHandle<int> value = pool.spawn([] { return 42; });
  JoinHandle<> nothing = pool.spawn([] {});
  // The exception escapes the job and becomes a Panicked outcome whose text joins the task id with
  // what(), as checked below.
  JoinHandle<int> thrown = pool.spawn([]() -> int { throw std::runtime_error("device gone"); });

  auto v = value.join_until(soon());
  ASSERT_TRUE(v && v->has_value());
  EXPECT_EQ(**v, 42);
  EXPECT_TRUE(value.finished());
  // A second take still yields an outcome, but an error one; the value was already moved out by
  // the join above.
  EXPECT_FALSE(value.try_join().value().has_value());  // handed out once

  auto n = nothing.join_until(soon());
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->has_value());

  auto t = thrown.join_until(soon());
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->has_value());
  EXPECT_EQ(t->error().kind, JoinError::Kind::Panicked);
  EXPECT_EQ(t->error().text, "task " + std::to_string(thrown.id()) + " panicked: device gone");
}

TEST(BlockingPoolTest, TaskIdsAreUnique) {
  BlockingPool pool;
  std::set<std::uint64_t> ids;
  // Each handle is dropped right after its id is read. Ten distinct ids, none of them 0, show that
  // 0 belongs only to an empty TaskHandle, which counts as finished.
  for (int i = 0; i < 10; ++i) ids.insert(pool.spawn([] {}).id());
  EXPECT_EQ(ids.size(), 10u);
  EXPECT_EQ(ids.count(0), 0u);
  EXPECT_EQ(TaskHandle().id(), 0u);
  EXPECT_TRUE(TaskHandle().finished());
}

TEST(BlockingPoolTest, GrowsWhenAJobWaitsForALaterJob) {
  // With one thread, A would wait for ever for B, which is queued behind it.
  BlockingPool pool;
  auto [b_done_tx, b_done_rx] = OneShot<int>::make();
  auto b_result = std::make_shared<OneShotReceiver<int>>(std::move(b_done_rx));
  // A returns -1 unless B completes the channel within soon(). Getting 7 means B ran while A still
  // held its thread, so the pool started a second thread.
  JoinHandle<int> a = pool.spawn([b_result] {
    OneShotResult<int> r = b_result->wait_until(soon());
    return r.status == OneShotStatus::Completed ? *r.value : -1;
  });
  JoinHandle<> b = pool.spawn(
      [tx = std::make_shared<OneShotSender<int>>(std::move(b_done_tx))] { tx->complete(7); });
  auto outcome = a.join_until(soon());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(**outcome, 7);
  EXPECT_GE(pool.thread_count(), 1u);
}

TEST(BlockingPoolTest, ChainOfJobsEachWaitingForTheNext) {
  BlockingPool pool;
  constexpr int kDepth = 16;
  // kDepth+1 channels: waits[i] and signals[i] are the two ends of channel i.
  std::vector<std::shared_ptr<OneShotReceiver<>>> waits;
  std::vector<std::shared_ptr<OneShotSender<>>> signals;
  for (int i = 0; i <= kDepth; ++i) {
    auto [tx, rx] = OneShot<>::make();
    signals.push_back(std::make_shared<OneShotSender<>>(std::move(tx)));
    waits.push_back(std::make_shared<OneShotReceiver<>>(std::move(rx)));
  }
  // Job i waits for signal i+1, then raises signal i; the last job raises its own.
  std::vector<JoinHandle<bool>> jobs;
  // Job i blocks on a job spawned after it, so all 16 jobs must hold threads at once before the
  // last job can release them. For example, job 15 waits for signal 16, which the final job
  // raises; job 15 then raises 15 for job 14, and so on down.
  for (int i = 0; i < kDepth; ++i) {
    jobs.push_back(pool.spawn([wait = waits[i + 1], signal = signals[i]] {
      const bool ok = wait->wait_until(soon()).status == OneShotStatus::Completed;
      signal->complete();
      return ok;
    }));
  }
  jobs.push_back(pool.spawn([signal = signals[kDepth]] {
    signal->complete();
    return true;
  }));
  for (auto& job : jobs) {
    auto r = job.join_until(soon());
    ASSERT_TRUE(r);
    EXPECT_TRUE(**r);
  }
}

// Waits (bounded, real threads) until `done()` holds.
template <class F>
bool eventually(F done) {
  const Instant limit = soon();
  while (!done()) {
    // Fails instead of spinning on when the condition never comes true.
    if (SteadyClock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(BlockingPoolTest, IdleThreadIsReused) {
  BlockingPool pool;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.spawn([] {}).join_until(soon()));
    // The outcome is delivered just before the thread goes back to idle.
    ASSERT_TRUE(eventually([&] { return pool.idle_thread_count() == 1; }));
  }
  // All five jobs ran on one thread, because each found the previous one's thread idle.
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(BlockingPoolTest, AbortIsCooperativeForARunningJob) {
  BlockingPool pool;
  auto [started_tx, started_rx] = OneShot<>::make();
  JoinHandle<std::string> job =
      pool.spawn([started = std::make_shared<OneShotSender<>>(std::move(started_tx))](
                     std::stop_token stop) -> std::string {
        started->complete();
        const Instant limit = soon();
        while (!stop.stop_requested()) {
          if (SteadyClock::now() > limit) return "never aborted";
          std::this_thread::yield();
        }
        return "stopped between steps";
      });
  // Waiting for the start signal makes sure abort reaches a running job, not a queued one.
  ASSERT_EQ(started_rx.wait_until(soon()).status, OneShotStatus::Completed);
  EXPECT_FALSE(job.finished());
  job.abort();  // returns at once
  // The abort only sets the flag; the job sees it through its stop_token on the next loop turn.
  EXPECT_TRUE(job.task().abort_requested());
  auto r = job.join_until(soon());
  ASSERT_TRUE(r);
  // The job ended itself and its value stands.
  EXPECT_EQ(**r, "stopped between steps");
  EXPECT_TRUE(job.finished());
}

TEST(BlockingPoolTest, AbortedBeforeItStartsItNeverRuns) {
  // With one thread, the second job stays queued behind the blocker, so the abort lands before it
  // can start.
  BlockingPool pool(BlockingPoolOptions{.max_threads = 1});
  auto [release_tx, release_rx] = OneShot<>::make();
  JoinHandle<> blocker =
      pool.spawn([rx = std::make_shared<OneShotReceiver<>>(std::move(release_rx))] {
        rx->wait_until(soon());
      });
  std::atomic<bool> ran{false};
  JoinHandle<> queued = pool.spawn([&ran] { ran = true; });
  queued.abort();
  // Releasing the blocker frees the thread; the aborted job is then taken from the queue and ends
  // as cancelled without its body running.
  release_tx.complete();

  auto r = queued.join_until(soon());
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().kind, JoinError::Kind::Cancelled);
  EXPECT_EQ(r->error().text, "task " + std::to_string(queued.id()) + " was cancelled");
  EXPECT_FALSE(ran);
  EXPECT_TRUE(queued.finished());
  ASSERT_TRUE(blocker.join_until(soon()));
}

TEST(BlockingPoolTest, ShutdownCancelsQueuedAndLaterJobsButNotRunningOnes) {
  // One thread again: `queued` cannot start while `running` holds it.
  BlockingPool pool(BlockingPoolOptions{.max_threads = 1});
  auto [release_tx, release_rx] = OneShot<>::make();
  auto [started_tx, started_rx] = OneShot<>::make();
  JoinHandle<int> running =
      pool.spawn([rx = std::make_shared<OneShotReceiver<>>(std::move(release_rx)),
                  started = std::make_shared<OneShotSender<>>(std::move(started_tx))] {
        started->complete();
        rx->wait_until(soon());
        return 1;
      });
  ASSERT_EQ(started_rx.wait_until(soon()).status, OneShotStatus::Completed);
  JoinHandle<int> queued = pool.spawn([] { return 2; });

  pool.shutdown();  // returns without waiting for the running job
  JoinHandle<int> later = pool.spawn([] { return 3; });
  // Both outcomes are already there without any wait: shutdown cancels the queued job, and spawn
  // cancels the later one at once.
  for (JoinHandle<int>* cancelled : {&queued, &later}) {
    auto r = cancelled->try_join();
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().kind, JoinError::Kind::Cancelled);
    EXPECT_TRUE(cancelled->finished());
  }
  // Shutdown did not cancel the running job; once released, it returns its own value.
  release_tx.complete();
  auto r = running.join_until(soon());
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, 1);
}

TEST(BlockingPoolTest, WaitForThreadsReturnsOnlyAfterTheRunningJobHasReturned) {
  BlockingPool pool;
  std::atomic<bool> job_returned{false};
  auto [started_tx, started_rx] = OneShot<>::make();
  JoinHandle<void> running = pool.spawn(
      [&job_returned, started = std::make_shared<OneShotSender<>>(std::move(started_tx))] {
        started->complete();
        std::this_thread::sleep_for(200ms);
        job_returned = true;
      });
  ASSERT_EQ(started_rx.wait_until(soon()).status, OneShotStatus::Completed);
  pool.shutdown();
  // Unbounded wait: it returns only after the 200ms sleep ends and the job's thread ends, which
  // the two checks below confirm.
  pool.wait_for_threads();
  EXPECT_TRUE(job_returned);
  EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(BlockingPoolTest, BoundedWaitLeavesABusyThreadAndJoinsTheEndedOnes) {
  BlockingPool pool;
  auto [started_tx, started_rx] = OneShot<>::make();
  auto [go_tx, go_rx] = OneShot<>::make();
  JoinHandle<void> held =
      pool.spawn([started = std::make_shared<OneShotSender<>>(std::move(started_tx)),
                  go = std::make_shared<OneShotReceiver<>>(std::move(go_rx))] {
        started->complete();
        (void)go->wait_until(soon());
      });
  ASSERT_EQ(started_rx.wait_until(soon()).status, OneShotStatus::Completed);
  // The first thread is held, so this job starts a second thread. Once it finishes, that thread
  // goes idle, and shutdown ends it.
  ASSERT_TRUE(pool.spawn([] {}).join_until(soon()));  // a second thread, then idle
  pool.shutdown();

  // The held job keeps its thread past the deadline; the wait does not outlast it.
  const Instant deadline = SteadyClock::now() + 50ms;
  // False because the held job's thread is still alive when the deadline passes.
  EXPECT_FALSE(pool.wait_for_threads_until(deadline));
  EXPECT_GE(SteadyClock::now(), deadline);
  EXPECT_LT(SteadyClock::now(), deadline + 2s);
  // Only the held thread is left; the idle one ended and was joined.
  EXPECT_EQ(pool.thread_count(), 1u);

  go_tx.complete();
  // With the held job released, every thread ends before soon(), so the wait reports true.
  EXPECT_TRUE(pool.wait_for_threads_until(soon()));
  EXPECT_EQ(pool.thread_count(), 0u);
  EXPECT_TRUE(held.join_until(soon()));
}

TEST(BlockingPoolTest, ThreadsAreNamedThroughTheHookAndEndWhenIdle) {
  std::mutex mutex;
  std::vector<std::string> names;
  // A 1ms keep-alive makes the idle thread end almost at once. The hook records every name it is
  // called with.
  BlockingPool pool(BlockingPoolOptions{
      .thread_name = "zarn-test-pool",
      .on_thread_start =
          [&](std::string_view name) {
            std::lock_guard lock(mutex);
            names.emplace_back(name);
          },
      .keep_alive = 1ms,
  });
  ASSERT_TRUE(pool.spawn([] {}).join_until(soon()));
  {
    std::lock_guard lock(mutex);
    // Exactly one thread was started, and it was named from the options.
    EXPECT_EQ(names, std::vector<std::string>{"zarn-test-pool"});
  }
  // The idle thread ends after its keep-alive.
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
  // A later job starts a fresh thread.
  auto r = pool.spawn([] { return 5; }).join_until(soon());
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, 5);
}

TEST(BlockingPoolTest, CompletionWakesTheAttachedWaker) {
  BlockingPool pool;
  auto [go_tx, go_rx] = OneShot<>::make();
  JoinHandle<int> job = pool.spawn([rx = std::make_shared<OneShotReceiver<>>(std::move(go_rx))] {
    rx->wait_until(soon());
    return 9;
  });
  Waker waker;
  job.attach_waker(waker);
  // Not yet woken: the job is still blocked on `go`.
  EXPECT_FALSE(waker.poll());
  EXPECT_FALSE(job.try_join());
  go_tx.complete();
  // Completing the job wakes the attached waker, after which try_join has the value without
  // waiting.
  ASSERT_EQ(waker.wait_until(soon()), WakeReason::Woken);
  auto r = job.try_join();
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, 9);
}

TEST(BlockingPoolTest, JobCapturesAreReleasedBeforeTheOutcomeIsSeen) {
  BlockingPool pool;
  auto resource = std::make_shared<int>(1);
  std::weak_ptr<int> watch = resource;
  JoinHandle<> job = pool.spawn([held = std::move(resource)] {});
  ASSERT_TRUE(job.join_until(soon()));
  // The lambda held the only other reference. Expiry once the join returns shows the capture was
  // released before the outcome could be seen.
  EXPECT_TRUE(watch.expired());
}

TEST(BlockingPoolTest, RunningJobOutlivesThePoolObject) {
  auto [go_tx, go_rx] = OneShot<>::make();
  auto [started_tx, started_rx] = OneShot<>::make();
  JoinHandle<int> job;
  {
    BlockingPool pool;
    job = pool.spawn([rx = std::make_shared<OneShotReceiver<>>(std::move(go_rx)),
                      started = std::make_shared<OneShotSender<>>(std::move(started_tx))] {
      started->complete();
      rx->wait_until(soon());
      return 3;
    });
    ASSERT_EQ(started_rx.wait_until(soon()).status, OneShotStatus::Completed);
  }  // destroyed without joining its thread
  // The pool object is gone, but its detached thread still runs the job and delivers its outcome.
  go_tx.complete();
  auto r = job.join_until(soon());
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, 3);
}

}  // namespace
}  // namespace zarn::runtime
