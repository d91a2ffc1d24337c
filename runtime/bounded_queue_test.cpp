/*
 * Tests for BoundedQueue, a fixed-capacity queue whose `make` returns a sender and receiver pair
 * sharing one queue. They check that try_send reports Sent, Full or Closed and gives a refused
 * item back. They check that the queue closes once the last sender copy is released or either side
 * closes, with items already queued still delivered. They cover receiver wakers and room watchers
 * that wake once per event, and replace-the-newest sends. Blocking send and receive are checked
 * with bounded waits, and several threads stress the queue so that a lost item or a missed wake
 * fails instead of hanging.
 */
#include "runtime/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zarn::runtime {
namespace {

using namespace std::chrono_literals;

// A waker that counts its wakes.
struct CountingWaker {
  // Held through a shared_ptr that the callback captures by copy, so the callback's counter stays
  // alive and shared even if the struct is copied or moved.
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  Waker waker = Waker::with_callback([c = count] { ++*c; });
  int wakes() const { return count->load(); }
};

// Takes items without blocking until try_recv reports anything but Received (Empty or Closed), and
// returns them oldest first.
std::vector<int> drain(QueueReceiver<int>& rx) {
  std::vector<int> items;
  for (auto r = rx.try_recv(); r.status == RecvStatus::Received; r = rx.try_recv()) {
    items.push_back(*r.item);
  }
  return items;
}

TEST(BoundedQueueTest, TrySendTellsSentFullAndClosedApart) {
  auto [tx, rx] = BoundedQueue<std::string>::make(2);
  EXPECT_EQ(tx.try_send("a").status, SendStatus::Sent);
  EXPECT_EQ(tx.try_send("b").status, SendStatus::Sent);

  // At capacity 2 with "a" and "b" queued, the third send is refused and the string comes back in
  // `rejected`.
  SendResult<std::string> full = tx.try_send("c");
  EXPECT_EQ(full.status, SendStatus::Full);
  ASSERT_TRUE(full.rejected);
  EXPECT_EQ(*full.rejected, "c");  // given back
  EXPECT_FALSE(full.queued());

  // The receiver closing is seen by the sender: its sends fail as Closed from then on.
  rx.close();
  SendResult<std::string> closed = tx.try_send("d");
  EXPECT_EQ(closed.status, SendStatus::Closed);
  ASSERT_TRUE(closed.rejected);
  EXPECT_EQ(*closed.rejected, "d");
  EXPECT_TRUE(tx.is_closed());

  // Closing from the receiving side keeps what was queued.
  EXPECT_EQ(*rx.try_recv().item, "a");
  EXPECT_EQ(*rx.try_recv().item, "b");
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
}

// Three sender copies share one count. The queue reports Empty, not Closed, while any copy lives,
// and closes once all are gone.
TEST(BoundedQueueTest, ClosesWhenTheLastSenderIsReleasedAfterDraining) {
  auto [tx, rx] = BoundedQueue<int>::make(8);
  {
    QueueSender<int> second = tx;
    QueueSender<int> third = second;
    EXPECT_EQ(second.try_send(1).status, SendStatus::Sent);
    // Releasing tx leaves second and third alive, so the queue stays open.
    tx.release();
    EXPECT_EQ(third.try_send(2).status, SendStatus::Sent);
    EXPECT_FALSE(third.is_closed());
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Received);
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Received);
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);  // two senders still alive
    EXPECT_TRUE(third.try_send(3).queued());
  }
  // Every sender is gone: the item queued last is still delivered, then Closed.
  auto r = rx.try_recv();
  EXPECT_EQ(r.status, RecvStatus::Received);
  EXPECT_EQ(*r.item, 3);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
  EXPECT_EQ(rx.recv().status, RecvStatus::Closed);  // does not block
}

// Moving a sender transfers its place in the count. Assigning a default sender to a variable
// releases the sender it held.
TEST(BoundedQueueTest, MovedAndAssignedSendersKeepTheCountRight) {
  auto [tx, rx] = BoundedQueue<int>::make(1);
  QueueSender<int> moved = std::move(tx);
  QueueSender<int> assigned;
  assigned = moved;               // copy: two senders
  // `assigned` and `moved` counted two; this drops to one, so the receiver still sees Empty.
  assigned = QueueSender<int>();  // releases one
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
  moved = QueueSender<int>();  // releases the last
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
  EXPECT_EQ(tx.try_send(1).status, SendStatus::Closed);  // a moved-from sender is released
}

// The shared_ptr's use_count shows whether the queue still holds its copy of the item.
TEST(BoundedQueueTest, ReleasingTheReceiverFailsSendersAndDestroysItems) {
  auto [tx, rx] = BoundedQueue<std::shared_ptr<int>>::make(4);
  auto item = std::make_shared<int>(7);
  EXPECT_TRUE(tx.try_send(item).queued());
  EXPECT_EQ(item.use_count(), 2);
  // Releasing the receiver destroys what was queued at once, without anyone draining it.
  rx.release();
  EXPECT_EQ(item.use_count(), 1);  // the queued copy is gone
  SendResult<std::shared_ptr<int>> r = tx.try_send(item);
  EXPECT_EQ(r.status, SendStatus::Closed);
  // With the receiver gone the blocking send returns Closed immediately instead of waiting for
  // room.
  EXPECT_EQ(tx.send(item).status, SendStatus::Closed);
  EXPECT_TRUE(tx.is_closed());
}

TEST(BoundedQueueTest, SenderCloseReachesEverySender) {
  auto [tx, rx] = BoundedQueue<int>::make(4);
  QueueSender<int> other = tx;
  EXPECT_TRUE(tx.try_send(1).queued());
  tx.close();
  EXPECT_EQ(other.try_send(2).status, SendStatus::Closed);
  EXPECT_EQ(*rx.try_recv().item, 1);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
}

// Each action in the table must produce exactly one wake on a waker attached to an empty, open
// queue.
TEST(BoundedQueueTest, EverySendAndCloseWakesTheAttachedWaker) {
  struct Case {
    const char* name;
    void (*act)(QueueSender<int>&, QueueReceiver<int>&);
  };
  const Case cases[] = {
      {"try_send",
       [](QueueSender<int>& tx, QueueReceiver<int>&) { EXPECT_TRUE(tx.try_send(1).queued()); }},
      {"send", [](QueueSender<int>& tx, QueueReceiver<int>&) { EXPECT_TRUE(tx.send(1).queued()); }},
      {"replace",
       [](QueueSender<int>& tx, QueueReceiver<int>&) {
         // The predicate accepts any newest item, so it would replace one if present. Here the
         // queue is empty, so the item is queued.
         EXPECT_TRUE(tx.try_send_or_replace(1, [](const int&) { return true; }).queued());
       }},
      {"sender close", [](QueueSender<int>& tx, QueueReceiver<int>&) { tx.close(); }},
      {"last sender released", [](QueueSender<int>& tx, QueueReceiver<int>&) { tx.release(); }},
      {"receiver close", [](QueueSender<int>&, QueueReceiver<int>& rx) { rx.close(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = BoundedQueue<int>::make(4);
    EXPECT_TRUE(tx.try_send(0).queued());  // something queued, so a replace has a newest item
    // Taking the item empties the queue again, so attach_waker finds nothing ready and does not
    // wake at once.
    rx.try_recv();
    CountingWaker counting;
    rx.attach_waker(counting.waker);
    EXPECT_EQ(counting.wakes(), 0);  // nothing to take at attach time
    c.act(tx, rx);
    EXPECT_EQ(counting.wakes(), 1);
  }
}

// Attaching a waker while an item is queued, or after the last sender is gone, wakes it
// immediately. Otherwise a receiver that checks and then attaches could sleep forever.
TEST(BoundedQueueTest, AttachingWhenSomethingIsReadyWakesAtOnce) {
  auto [tx, rx] = BoundedQueue<int>::make(4);
  EXPECT_TRUE(tx.try_send(1).queued());
  CountingWaker on_item;
  rx.attach_waker(on_item.waker);
  EXPECT_EQ(on_item.wakes(), 1);

  auto [tx2, rx2] = BoundedQueue<int>::make(4);
  tx2.release();
  CountingWaker on_close;
  rx2.attach_waker(on_close.waker);
  EXPECT_EQ(on_close.wakes(), 1);
}

TEST(BoundedQueueTest, DetachedWakerIsNotWoken) {
  auto [tx, rx] = BoundedQueue<int>::make(4);
  CountingWaker counting;
  rx.attach_waker(counting.waker);
  rx.detach_waker();
  EXPECT_TRUE(tx.try_send(1).queued());
  EXPECT_EQ(counting.wakes(), 0);
}

// Both receivers share one waker. The wake says something is ready but not which queue, so the
// consumer polls each.
TEST(BoundedQueueTest, OneWakerServesManyQueues) {
  Waker waker;
  auto [tx_a, rx_a] = BoundedQueue<int>::make(1);
  auto [tx_b, rx_b] = BoundedQueue<int>::make(1);
  rx_a.attach_waker(waker);
  rx_b.attach_waker(waker);
  std::thread producer([tx = std::move(tx_b)]() mutable { EXPECT_TRUE(tx.try_send(5).queued()); });
  // The 5 s bound turns a missed wake into a test failure rather than a hang.
  ASSERT_EQ(waker.wait_until(SteadyClock::now() + 5s), WakeReason::Woken);
  producer.join();
  EXPECT_EQ(rx_a.try_recv().status, RecvStatus::Empty);
  EXPECT_EQ(*rx_b.try_recv().item, 5);
}

// Trace with capacity 3: s1 Sent [s1]; s2 Replaced [s2]; ack3 Sent [s2,ack3]; s4 Sent because the
// newest is ack [s2,ack3,s4]; s5 Replaced [s2,ack3,s5]; t6 Full.
TEST(BoundedQueueTest, ReplaceComparesOnlyTheNewestItem) {
  // Items are (key, body); a status with key "s" replaces the newest item with that key.
  using Entry = std::pair<std::string, int>;
  auto [tx, rx] = BoundedQueue<Entry>::make(3);
  auto same_key = [](const std::string& key) {
    return [key](const Entry& newest) { return newest.first == key; };
  };
  EXPECT_EQ(tx.try_send_or_replace({"s", 1}, same_key("s")).status, SendStatus::Sent);
  EXPECT_EQ(tx.try_send_or_replace({"s", 2}, same_key("s")).status, SendStatus::Replaced);
  EXPECT_EQ(tx.try_send({"ack", 3}).status, SendStatus::Sent);
  // The older "s" entry is not the newest: a new entry is queued.
  EXPECT_EQ(tx.try_send_or_replace({"s", 4}, same_key("s")).status, SendStatus::Sent);
  // Full, but the newest matches: replaced in place.
  EXPECT_EQ(tx.try_send_or_replace({"s", 5}, same_key("s")).status, SendStatus::Replaced);
  // Full and the newest does not match: Full, item given back.
  auto full = tx.try_send_or_replace({"t", 6}, same_key("t"));
  EXPECT_EQ(full.status, SendStatus::Full);
  EXPECT_EQ(full.rejected->second, 6);

  std::vector<int> bodies;
  // for_each_queued visits oldest to newest, as the expected order 2, 3, 5 shows.
  rx.for_each_queued([&](const Entry& e) { bodies.push_back(e.second); });
  EXPECT_EQ(bodies, (std::vector<int>{2, 3, 5}));

  rx.close();
  // A closed queue refuses the send even though the newest item matches the key.
  EXPECT_EQ(tx.try_send_or_replace({"s", 7}, same_key("s")).status, SendStatus::Closed);
}

TEST(BoundedQueueTest, BlockingSendWaitsForRoom) {
  auto [tx, rx] = BoundedQueue<int>::make(1);
  EXPECT_TRUE(tx.try_send(1).queued());
  // The task captures tx by reference and blocks in send because the single slot holds item 1.
  auto sent = std::async(std::launch::async, [&tx = tx] { return tx.send(2).status; });
  // The 20 ms wait only shows that send has not returned while the queue is full.
  EXPECT_EQ(sent.wait_for(20ms), std::future_status::timeout);  // no room yet
  EXPECT_EQ(*rx.try_recv().item, 1);
  ASSERT_EQ(sent.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(sent.get(), SendStatus::Sent);
  EXPECT_EQ(*rx.try_recv().item, 2);
}

// A send blocked for room wakes when the receiver is released, returns Closed and hands the item
// back.
TEST(BoundedQueueTest, BlockedSendFailsWhenTheReceiverGoes) {
  auto [tx, rx] = BoundedQueue<int>::make(1);
  EXPECT_TRUE(tx.try_send(1).queued());
  auto sent = std::async(std::launch::async, [&tx = tx] { return tx.send(2); });
  rx.release();
  ASSERT_EQ(sent.wait_for(5s), std::future_status::ready);
  SendResult<int> r = sent.get();
  EXPECT_EQ(r.status, SendStatus::Closed);
  EXPECT_EQ(*r.rejected, 2);
}

TEST(BoundedQueueTest, BlockingReceive) {
  auto [tx, rx] = BoundedQueue<int>::make(4);
  // Nothing is sent, so the 10 ms deadline passes with TimedOut rather than Empty.
  EXPECT_EQ(rx.recv_until(SteadyClock::now() + 10ms).status, RecvStatus::TimedOut);

  // The thread owns the only sender. Its end releases the sender, which lets the third receive
  // report Closed.
  std::thread producer([tx = std::move(tx)]() mutable {
    EXPECT_TRUE(tx.send(1).queued());
    EXPECT_TRUE(tx.send(2).queued());
  });  // releases its sender at the end
  EXPECT_EQ(*rx.recv().item, 1);
  EXPECT_EQ(*rx.recv_until(SteadyClock::now() + 5s).item, 2);
  EXPECT_EQ(rx.recv_until(SteadyClock::now() + 5s).status, RecvStatus::Closed);
  producer.join();
}

// try_send_or_watch registers the waker only when it returns Full. That registration is used up by
// the first wake, whether it comes from room or from closing.
TEST(BoundedQueueTest, RoomWatcherIsWokenOnceRoomAppearsOrTheQueueCloses) {
  auto [tx, rx] = BoundedQueue<int>::make(1);
  EXPECT_TRUE(tx.try_send(1).queued());
  CountingWaker room;
  EXPECT_EQ(tx.try_send_or_watch(2, room.waker).status, SendStatus::Full);
  EXPECT_EQ(room.wakes(), 0);
  rx.try_recv();
  EXPECT_EQ(room.wakes(), 1);
  EXPECT_EQ(tx.try_send_or_watch(2, room.waker).status, SendStatus::Sent);
  rx.try_recv();
  EXPECT_EQ(room.wakes(), 1);  // woken once per registration

  EXPECT_TRUE(tx.try_send(3).queued());
  EXPECT_EQ(tx.try_send_or_watch(4, room.waker).status, SendStatus::Full);
  // The second registration is woken by the receiver going away, not by room appearing.
  rx.release();
  EXPECT_EQ(room.wakes(), 2);
}

// With capacity 3 and two items queued there is one free slot. A request for one slot is true at
// once, while a request for two registers the waker and returns false.
TEST(BoundedQueueTest, RoomCheckWatchesUntilEnoughRoomAppears) {
  auto [tx, rx] = BoundedQueue<int>::make(3);
  CountingWaker room;
  EXPECT_TRUE(tx.has_room_or_watch(3, room.waker));
  EXPECT_TRUE(tx.try_send(1).queued());
  EXPECT_TRUE(tx.try_send(2).queued());
  EXPECT_TRUE(tx.has_room_or_watch(1, room.waker));
  EXPECT_FALSE(tx.has_room_or_watch(2, room.waker));
  // Asking for more than the capacity (4 > 3) is false but still registers this waker, which is
  // woken at the next take.
  EXPECT_FALSE(tx.has_room_or_watch(4, room.waker));  // more than ever fits: never room
  CountingWaker other;
  EXPECT_FALSE(tx.has_room_or_watch(2, other.waker));
  EXPECT_EQ(room.wakes(), 0);
  rx.try_recv();
  // The same waker registered by several calls is kept once, so the single take wakes it once.
  EXPECT_EQ(room.wakes(), 1);  // asked twice, kept once, woken once at the take
  EXPECT_EQ(other.wakes(), 1);
  EXPECT_TRUE(tx.has_room_or_watch(2, room.waker));
  rx.close();
  // Closed makes any request true without registering or waking, since a send would fail anyway.
  EXPECT_TRUE(tx.has_room_or_watch(4, room.waker));  // closed: nothing would be queued
  EXPECT_EQ(room.wakes(), 1);
}

// A capacity-1 queue holding one final message still delivers it after the sender is gone, then
// reports Closed.
TEST(BoundedQueueTest, CapacityOneFinalQueue) {
  auto [tx, rx] = BoundedQueue<std::string>::make(1);
  EXPECT_EQ(rx.capacity(), 1u);
  EXPECT_EQ(tx.try_send("closed by server").status, SendStatus::Sent);
  EXPECT_EQ(tx.try_send("second").status, SendStatus::Full);
  tx.release();
  EXPECT_EQ(*rx.recv_until(SteadyClock::now() + 5s).item, "closed by server");
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
}

TEST(BoundedQueueTest, ZeroCapacityIsRefused) {
  EXPECT_THROW(BoundedQueue<int>::make(0), std::invalid_argument);
}

// Four producers push 2000 items each through 8 slots. Each value encodes its producer, e.g. 4001
// / 2000 = producer 2, so per-producer order can be checked.
TEST(BoundedQueueTest, ManyProducersLoseNothing) {
  auto [tx, rx] = BoundedQueue<int>::make(8);
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([tx = tx, p]() mutable {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(tx.send(p * kEach + i).queued());
    });
  }
  // Dropping the original sender means the receive loop ends only after every producer's copy is
  // released.
  tx.release();
  std::vector<int> last(kProducers, -1);
  int received = 0;
  for (auto r = rx.recv(); r.status == RecvStatus::Received; r = rx.recv()) {
    const int producer = *r.item / kEach;
    EXPECT_GT(*r.item, last[producer]);  // each producer's items arrive in order
    last[producer] = *r.item;
    ++received;
  }
  for (auto& p : producers) p.join();
  EXPECT_EQ(received, kProducers * kEach);
  // After Closed nothing remains queued.
  EXPECT_EQ(drain(rx).size(), 0u);
}

// The loop takes without blocking until Empty, then sleeps on the tagged waker for at most 5 s. A
// wait that returns no tags counts as a stall and ends the loop.
TEST(BoundedQueueTest, AConsumerOnAWakerLosesNothingToBlockedProducers) {
  // The consumer takes until the queue says Empty, then sleeps on its waker; producers
  // block for room in a small queue. A send whose wake the consumer misses (or a room
  // signal a blocked producer misses) stalls both, and the bounded wait reports it.
  auto [tx, rx] = BoundedQueue<int>::make(2);
  constexpr int kProducers = 3;
  constexpr int kEach = 3000;
  Waker waker;
  // The receiver wakes the shared waker with tag 4.
  rx.attach_waker(waker.tagged(4));
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([tx = tx, p]() mutable {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(tx.send(p * kEach + i).queued());
    });
  }
  tx.release();
  int received = 0;
  int stalls = 0;
  bool closed = false;
  while (!closed && stalls == 0) {
    RecvResult<int> r = rx.try_recv();
    if (r.status == RecvStatus::Received) {
      ++received;
    } else if (r.status == RecvStatus::Closed) {
      closed = true;
    } else if (waker.wait_tags_until(SteadyClock::now() + 5s) == 0) {
      ++stalls;
    }
  }
  for (auto& p : producers) p.join();
  EXPECT_EQ(stalls, 0);
  EXPECT_EQ(received, kProducers * kEach);
}

// has_waker matches only the same waker with the same tag. An untagged waker, another tag, or
// another waker with the same tag does not match.
TEST(BoundedQueueTest, TheReceiverKnowsWhichWakerItAttached) {
  auto [tx, rx] = BoundedQueue<int>::make(2);
  Waker waker;
  EXPECT_FALSE(rx.has_waker(waker));
  rx.attach_waker(waker.tagged(2));
  EXPECT_TRUE(rx.has_waker(waker.tagged(2)));
  EXPECT_FALSE(rx.has_waker(waker));
  EXPECT_FALSE(rx.has_waker(waker.tagged(3)));
  EXPECT_FALSE(rx.has_waker(Waker().tagged(2)));
  // Moving the receiver keeps its attachment.
  QueueReceiver<int> moved = std::move(rx);
  EXPECT_TRUE(moved.has_waker(waker.tagged(2)));
  EXPECT_TRUE(tx.try_send(1).queued());
  // Tag 2 is reported as bit 2 of the polled tag set.
  EXPECT_EQ(waker.poll_tags(), WakeTags{1} << 2);
  moved.detach_waker();
  EXPECT_FALSE(moved.has_waker(waker.tagged(2)));
  EXPECT_TRUE(tx.try_send(2).queued());
  // After detaching, a send no longer wakes the waker at all.
  EXPECT_FALSE(waker.poll());
}

}  // namespace
}  // namespace zarn::runtime
