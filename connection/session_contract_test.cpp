/*
 * Tests OutboundHandoff on a real bounded outbound queue whose receiver wakes through the
 * handoff's watch waker. The cases are: sends during a hold reach the test's task waker only at
 * release, a release races a send on another thread, and the buffer pool reuses buffers and caps
 * how many it keeps.
 */
#include "connection/session_contract.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zarn::host {
namespace {

struct HandoffQueue {
  HandoffQueue() {
    auto [tx, rx] = runtime::BoundedQueue<OutboundItem>::make(kOutboundQueueCapacity);
    sender = std::move(tx);
    receiver = std::move(rx);
    // handoff is initialised before the constructor body runs, so the waker attached here already
    // routes the queue's wakes to `task`.
    receiver.attach_waker(handoff->watch(task));
  }

  std::shared_ptr<OutboundHandoff> handoff = std::make_shared<OutboundHandoff>();
  runtime::Waker task;
  runtime::QueueSender<OutboundItem> sender;
  runtime::QueueReceiver<OutboundItem> receiver;
};

TEST(OutboundHandoff, AHoldGivesTheQueuesWakesOnceAtItsRelease) {
  HandoffQueue q;
  EXPECT_FALSE(q.task.poll());
  EXPECT_TRUE(q.sender.try_send(OutboundAudio{}).queued());
  EXPECT_TRUE(q.task.poll());  // not held: at once

  q.handoff->hold();
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(q.sender.try_send(OutboundAudio{}).queued());
  EXPECT_FALSE(q.task.poll());
  q.handoff->release();
  EXPECT_TRUE(q.task.poll());
  // A poll that saw a wake consumes it, so the three held sends added up to a single wake.
  EXPECT_FALSE(q.task.poll());

  q.handoff->hold();  // nothing sent: the release wakes nobody
  q.handoff->release();
  EXPECT_FALSE(q.task.poll());

  q.handoff->unwatch();  // the task has stopped watching
  EXPECT_TRUE(q.sender.try_send(OutboundAudio{}).queued());
  q.handoff->hold();
  EXPECT_TRUE(q.sender.try_send(OutboundAudio{}).queued());
  q.handoff->release();
  // After unwatch the handoff has no target, so neither the direct wake nor the release reaches
  // the task.
  EXPECT_FALSE(q.task.poll());
  q.receiver.detach_waker();
}

// A send on another thread racing the release is never lost: it wakes the task either
// itself or through the release.
TEST(OutboundHandoff, ASendRacingTheReleaseStillWakesTheTask) {
  HandoffQueue q;
  for (int round = 0; round < 2000; ++round) {
    // Each round starts from an empty queue and a consumed wake, so the assertion sees only this
    // round's send.
    while (q.receiver.try_recv().status == runtime::RecvStatus::Received) {
    }
    (void)q.task.poll();
    q.handoff->hold();
    std::thread sender([&q] { EXPECT_TRUE(q.sender.try_send(OutboundAudio{}).queued()); });
    q.handoff->release();
    sender.join();
    ASSERT_TRUE(q.task.poll()) << "round " << round;
  }
  q.receiver.detach_waker();
}

TEST(OutboundHandoff, BuffersComeBackEmptyWithTheirCapacityUpToAQueuesWorth) {
  OutboundHandoff handoff;
  EXPECT_EQ(handoff.take_buffer().capacity(), 0u);
  std::vector<std::uint8_t> frame(2070, 0xab);
  const std::uint8_t* storage = frame.data();
  handoff.give_back(std::move(frame));
  const std::vector<std::uint8_t> again = handoff.take_buffer();
  EXPECT_TRUE(again.empty());
  // The same storage comes back, which shows the buffer was reused and not freshly allocated at
  // the same size.
  EXPECT_EQ(again.data(), storage);
  EXPECT_GE(again.capacity(), 2070u);
  EXPECT_EQ(handoff.take_buffer().capacity(), 0u);

  for (std::size_t k = 0; k < OutboundHandoff::kKeptBuffers + 5; ++k) {
    handoff.give_back(std::vector<std::uint8_t>(16));
  }
  std::size_t kept = 0;
  while (handoff.take_buffer().capacity() > 0) ++kept;
  // Of the kKeptBuffers + 5 buffers given back, 64 are kept and the other 5 are freed. The loop
  // stops at the first zero-capacity buffer, which take_buffer returns once the pool is empty.
  EXPECT_EQ(kept, OutboundHandoff::kKeptBuffers);
}

}  // namespace
}  // namespace zarn::host
