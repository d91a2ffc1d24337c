/*
 * Drives a Delivery against a real queue of kAudioEventQueueCapacity slots with a log capture:
 * plain delivery, drops while full and the single gap that reports them, dropped gaps and terminal
 * events, a consumer that leaves, and where deliver_all stops.
 */
#include "audio/delivery.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/testing/log_capture.hpp"
#include "runtime/waker.hpp"

namespace zarn::audio {
namespace {

using core::testing::LogCapture;

constexpr auto kBehind = "consumer is behind; dropping capture chunks";
constexpr auto kTerminalDropped = "terminal event dropped: consumer is not draining";

// A chunk of `samples` ones at a given device position; the other PcmChunk fields are fixed, so
// chunks built here compare equal exactly when position and size match.
AudioEvent chunk(std::uint64_t device_position, std::size_t samples = 1024) {
  return AudioEvent::chunk(
      PcmChunk{std::vector<std::int16_t>(samples, 1), std::nullopt, device_position, 0, false});
}

// Does not wait; an empty queue gives nullopt.
std::optional<AudioEvent> take(AudioEventQueue::Receiver& receiver) {
  auto result = receiver.try_recv();
  return std::move(result.item);
}

std::vector<AudioEvent> take_all(AudioEventQueue::Receiver& receiver) {
  std::vector<AudioEvent> events;
  while (auto event = take(receiver)) events.push_back(std::move(*event));
  return events;
}

// An absent field yields "<missing>", so the comparison fails with a readable value.
std::string field(const core::testing::LogRecord& record, const std::string& name) {
  for (const auto& [key, value] : record.fields) {
    if (key == name) return value;
  }
  return "<missing>";
}

class DeliveryTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: logs_ first so capture starts before anything logs,
  // and ends_ before delivery_ so the sender exists when delivery_ takes it.
  DeliveryTest() : ends_(make_audio_event_queue()), delivery_(std::move(ends_.sender)) {}

  // One-sample gaps fill every slot without a drop, so the drops in each test count from zero.
  void fill_queue() {
    for (std::uint64_t k = 0; k < kAudioEventQueueCapacity; ++k) {
      ASSERT_TRUE(delivery_.deliver_event(AudioEvent::gap(1)));
    }
    ASSERT_EQ(receiver().size(), kAudioEventQueueCapacity);
    ASSERT_EQ(delivery_.dropped(), 0u);
  }
  AudioEventQueue::Receiver& receiver() { return ends_.receiver; }

  LogCapture logs_;
  runtime::QueueEnds<AudioEvent> ends_;
  Delivery delivery_;
};

TEST_F(DeliveryTest, EventIsDeliveredAloneWhenNothingIsOwed) {
  EXPECT_TRUE(delivery_.deliver_event(chunk(0)));
  EXPECT_TRUE(delivery_.deliver_event(AudioEvent::ended()));
  EXPECT_EQ(take_all(receiver()), (std::vector<AudioEvent>{chunk(0), AudioEvent::ended()}));
  EXPECT_TRUE(logs_.records().empty());
}

TEST_F(DeliveryTest, FullQueueOwesTheSamplesAndReportsThemAsOneGap) {
  fill_queue();
  for (std::uint64_t k = 0; k < 10; ++k) {
    EXPECT_TRUE(delivery_.deliver_event(chunk(k * 1024)));  // the producer carries on
  }
  EXPECT_EQ(receiver().size(), kAudioEventQueueCapacity);
  EXPECT_EQ(delivery_.owed_samples(), 10240u);
  EXPECT_EQ(delivery_.dropped(), 10u);

  // Logged at the 1st, 2nd, 4th and 8th drop.
  const auto behind = logs_.find(kBehind);
  // Ten drops of 1024 samples owe 10240. Warnings come at drops 1, 2, 4 and 8, when 1024, 2048,
  // 4096 and 8192 were owed.
  ASSERT_EQ(behind.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"1", "1024"}, {"2", "2048"}, {"4", "4096"}, {"8", "8192"}};
  for (std::size_t k = 0; k < behind.size(); ++k) {
    EXPECT_EQ(behind[k].level, core::log::Level::Warn);
    EXPECT_EQ(behind[k].target, "tavrel_audio::delivery");
    EXPECT_EQ(field(behind[k], "dropped"), expected[k].first);
    EXPECT_EQ(field(behind[k], "owed"), expected[k].second);
  }

  // One slot free: the owed gap takes it and the chunk becomes the new owed amount.
  ASSERT_TRUE(take(receiver()));
  // With one slot free, the owed gap of 10240 takes it. The chunk then finds the queue full, so
  // 1024 is owed again and drops reach 11.
  EXPECT_TRUE(delivery_.deliver_event(chunk(10 * 1024)));
  EXPECT_EQ(delivery_.owed_samples(), 1024u);
  EXPECT_EQ(delivery_.dropped(), 11u);

  // Room for both: the gap, then the chunk.
  ASSERT_TRUE(take(receiver()));
  ASSERT_TRUE(take(receiver()));
  EXPECT_TRUE(delivery_.deliver_event(chunk(11 * 1024)));
  EXPECT_EQ(delivery_.owed_samples(), 0u);
  auto events = take_all(receiver());
  ASSERT_EQ(events.size(), kAudioEventQueueCapacity);
  // Three takes left 61 of the fill's gaps; after them come the gap of 10240, the gap of 1024 sent
  // ahead of the new chunk, and that chunk.
  EXPECT_EQ(events[61], AudioEvent::gap(10240));
  EXPECT_EQ(events[62], AudioEvent::gap(1024));
  EXPECT_EQ(events[63], chunk(11 * 1024));
}

TEST_F(DeliveryTest, DroppedGapIsOwedAndNeverRetriedByItself) {
  fill_queue();
  // A dropped gap adds its missing_samples to the amount owed.
  EXPECT_TRUE(delivery_.deliver_event(AudioEvent::gap(500)));
  EXPECT_EQ(delivery_.owed_samples(), 500u);
  take_all(receiver());
  // Owed samples are sent only when another event is offered.
  EXPECT_EQ(receiver().size(), 0u);  // nothing sent while nothing is offered
  EXPECT_TRUE(delivery_.deliver_event(AudioEvent::gap(7)));
  // The owed 500 arrive as their own gap ahead of the new gap of 7; the two are not merged.
  EXPECT_EQ(take_all(receiver()),
            (std::vector<AudioEvent>{AudioEvent::gap(500), AudioEvent::gap(7)}));
}

TEST_F(DeliveryTest, TerminalEventMeetingAFullQueueIsLostWithAWarning) {
  fill_queue();
  // The terminal event owes nothing but counts as a drop, and being the first drop it also logs
  // one behind warning.
  EXPECT_TRUE(delivery_.deliver_event(AudioEvent::ended()));
  EXPECT_EQ(delivery_.dropped(), 1u);
  EXPECT_EQ(delivery_.owed_samples(), 0u);
  const auto dropped = logs_.find(kTerminalDropped);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].target, "tavrel_audio::delivery");
  EXPECT_EQ(field(dropped[0], "event"), "Ended");
  EXPECT_EQ(logs_.find(kBehind).size(), 1u);
}

TEST_F(DeliveryTest, ConsumerGoneDiscardsSilently) {
  // With the receiving end released, every send reports Closed, so nothing is counted as dropped
  // or logged.
  receiver().release();
  EXPECT_FALSE(delivery_.deliver_event(AudioEvent::ended()));
  EXPECT_FALSE(delivery_.deliver_event(chunk(0)));
  EXPECT_EQ(delivery_.dropped(), 0u);
  EXPECT_TRUE(logs_.records().empty());
}

TEST_F(DeliveryTest, ConsumerGoneWhileSamplesAreOwed) {
  fill_queue();
  EXPECT_TRUE(delivery_.deliver_event(chunk(0)));
  ASSERT_EQ(delivery_.owed_samples(), 1024u);
  receiver().close();
  // The owed gap meets the closed queue first, so the call returns false before the chunk is
  // tried; owed stays 1024 and drops stay 1.
  EXPECT_FALSE(delivery_.deliver_event(chunk(1024)));
  EXPECT_EQ(delivery_.owed_samples(), 1024u);  // not counted as a drop
  EXPECT_EQ(delivery_.dropped(), 1u);
}

TEST_F(DeliveryTest, DeliverAllStopsWhereTheConsumerLeft) {
  // The consumer closes its end as soon as it has been handed two events. The callback
  // owns its count: the queue keeps the waker past this body, and releasing the sender
  // when the fixture goes wakes it once more.
  receiver().attach_waker(
      runtime::Waker::with_callback([sends = 0, receiver_end = &receiver()]() mutable {
        // The waker runs on each send; after the second it closes the queue, so the third chunk
        // finds it closed.
        if (++sends == 2) receiver_end->close();
      }));
  std::vector<AudioEvent> events;
  for (std::uint64_t k = 0; k < 5; ++k) events.push_back(chunk(k * 1024));
  // Chunks 3 to 5 are discarded, yet events is still emptied.
  EXPECT_FALSE(delivery_.deliver_all(events));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(take_all(receiver()), (std::vector<AudioEvent>{chunk(0), chunk(1024)}));
}

TEST(Delivery, DeliverAllOfNothingIsTrueAndReleasingClosesTheQueue) {
  auto ends = make_audio_event_queue();
  // Held in an optional so that the Delivery can be destroyed mid-test with reset.
  std::optional<Delivery> delivery(std::in_place, std::move(ends.sender));
  std::vector<AudioEvent> events;
  EXPECT_TRUE(delivery->deliver_all(events));
  events = {chunk(0), AudioEvent::invalidated()};
  EXPECT_TRUE(delivery->deliver_all(events));
  EXPECT_TRUE(events.empty());

  delivery.reset();  // the capture thread ends
  EXPECT_EQ(take(ends.receiver), chunk(0));
  EXPECT_EQ(take(ends.receiver), AudioEvent::invalidated());
  // Events queued before the sender went are still received; only then does the queue report
  // Closed.
  EXPECT_EQ(ends.receiver.try_recv().status, runtime::RecvStatus::Closed);
}

}  // namespace
}  // namespace zarn::audio
