/*
 * Tests a one-shot cell that pairs one sender with one receiver. The receiver reports Pending,
 * TimedOut, Completed or Released, and hands out a completed value on the first take only. Release
 * happens either by calling release or by destroying the sender. Completion succeeds once, and it
 * fails without keeping the value once the receiver is gone. A waker attached to the receiver runs
 * once when the cell settles, or at once if the cell has already settled.
 */
#include "runtime/one_shot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace zarn::runtime {
namespace {

using namespace std::chrono_literals;

TEST(OneShotTest, CompletedReleasedAndTimedOutAreTold) {
  {
    auto [tx, rx] = OneShot<std::string>::make();
    EXPECT_EQ(rx.try_take().status, OneShotStatus::Pending);
    // The sender is still live, so the 10ms wait runs out as TimedOut rather than Released.
    EXPECT_EQ(rx.wait_until(SteadyClock::now() + 10ms).status, OneShotStatus::TimedOut);
    EXPECT_TRUE(tx.complete("pong"));
    OneShotResult<std::string> r = rx.wait_until(SteadyClock::now() + 10ms);
    EXPECT_EQ(r.status, OneShotStatus::Completed);
    EXPECT_EQ(r.value, "pong");
    // The value is handed out once.
    r = rx.try_take();
    EXPECT_EQ(r.status, OneShotStatus::Completed);
    EXPECT_FALSE(r.value);
  }
  {
    auto [tx, rx] = OneShot<std::string>::make();
    tx.release();
    EXPECT_EQ(rx.wait().status, OneShotStatus::Released);
    EXPECT_EQ(rx.try_take().status, OneShotStatus::Released);
  }
  {
    auto [tx, rx] = OneShot<>::make();  // a bare signal
    { OneShotSender<> gone = std::move(tx); }
    EXPECT_EQ(rx.wait_until(SteadyClock::now() + 5s).status, OneShotStatus::Released);
  }
}

TEST(OneShotTest, CompletesOnlyOnce) {
  auto [tx, rx] = OneShot<int>::make();
  EXPECT_TRUE(tx.active());
  EXPECT_TRUE(tx.complete(1));
  EXPECT_FALSE(tx.active());
  EXPECT_FALSE(tx.complete(2));
  tx.release();  // no effect after completing
  EXPECT_EQ(rx.try_take().value, 1);
}

TEST(OneShotTest, SenderLearnsTheReceiverIsGone) {
  auto [tx, rx] = OneShot<std::shared_ptr<int>>::make();
  EXPECT_FALSE(tx.receiver_gone());
  { OneShotReceiver<std::shared_ptr<int>> gone = std::move(rx); }
  EXPECT_TRUE(tx.receiver_gone());
  auto value = std::make_shared<int>(1);
  // The receiver is gone, so complete refuses the value, and the use count below shows the cell
  // kept no copy of it.
  EXPECT_FALSE(tx.complete(value));
  EXPECT_EQ(value.use_count(), 1);  // not kept by a cell nobody reads
}

TEST(OneShotTest, WakerIsWokenWhenTheCellSettles) {
  struct Case {
    const char* name;
    bool complete;
  };
  for (const Case c : {Case{"completed", true}, Case{"released", false}}) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = OneShot<>::make();
    std::atomic<int> wakes{0};
    rx.attach_waker(Waker::with_callback([&] { ++wakes; }));
    EXPECT_EQ(wakes, 0);
    if (c.complete) {
      tx.complete();
    } else {
      tx.release();
    }
    EXPECT_EQ(wakes, 1);
    // Attaching after the cell settled wakes at once.
    std::atomic<int> late{0};
    rx.attach_waker(Waker::with_callback([&] { ++late; }));
    EXPECT_EQ(late, 1);
  }
}

TEST(OneShotTest, WaitEndsWhenAnotherThreadCompletes) {
  auto [tx, rx] = OneShot<int>::make();
  // The lambda owns the sender and must be mutable to call complete on it.
  std::thread sender([tx = std::move(tx)]() mutable { tx.complete(42); });
  OneShotResult<int> r = rx.wait_until(SteadyClock::now() + 5s);
  sender.join();
  EXPECT_EQ(r.status, OneShotStatus::Completed);
  EXPECT_EQ(r.value, 42);
}

}  // namespace
}  // namespace zarn::runtime
