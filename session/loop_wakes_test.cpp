// The loop looks only at the sources woken since they were last found empty; these
// cases would go wrong if a wake were lost or a ready source passed over.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "session/loop.hpp"
#include "session/testing/session_fixture.hpp"

namespace zarn::host {
namespace {

using namespace std::chrono_literals;
using testing::SessionHarness;

std::size_t queued(const Session& s, SourceChannel channel) {
  return s.source_events[channel] ? s.source_events[channel]->size() : 0;
}

TEST(SessionLoopWakes, SourcesWokenAgainAreTakenInPriorityOrderNotWakeOrder) {
  SessionHarness h;
  Session& s = *h.session;
  h.begin_fake_capture();
  EXPECT_TRUE(h.mic_events.try_send(audio::AudioEvent::gap(1)).queued());
  ASSERT_FALSE(h.run_pass());
  ASSERT_EQ(queued(s, SourceChannel::Mic), 0u);
  // A capture tick: the pass looks at both sources and finds them empty.
  h.clock.advance_to(s.capture->capture_tick.due());
  ASSERT_FALSE(h.run_pass());

  // The later source wakes first; the earlier one still goes first.
  EXPECT_TRUE(h.system_events.try_send(audio::AudioEvent::gap(2)).queued());
  EXPECT_TRUE(h.mic_events.try_send(audio::AudioEvent::gap(3)).queued());
  EXPECT_TRUE(h.mic_events.try_send(audio::AudioEvent::gap(4)).queued());
  ASSERT_FALSE(h.run_pass());
  EXPECT_EQ(queued(s, SourceChannel::Mic), 1u);
  EXPECT_EQ(queued(s, SourceChannel::System), 1u);
  // A source that gave an event is looked at again: it may hold more.
  ASSERT_FALSE(h.run_pass());
  EXPECT_EQ(queued(s, SourceChannel::Mic), 0u);
  EXPECT_EQ(queued(s, SourceChannel::System), 1u);
  ASSERT_FALSE(h.run_pass());
  EXPECT_EQ(queued(s, SourceChannel::System), 0u);
}

TEST(SessionLoopWakes, AReceiverPutInItsSlotWithAnItemGoesBeforeLaterSources) {
  SessionHarness h;
  Session& s = *h.session;
  h.begin_fake_capture();
  EXPECT_TRUE(h.mic_events.try_send(audio::AudioEvent::gap(1)).queued());
  ASSERT_FALSE(h.run_pass());  // looked at the (absent) socket queues and found nothing

  testing::FakeSocket& socket = h.open_fake_socket(false);
  EXPECT_TRUE(socket.ends.events.try_send(SocketAdmitted{}).queued());
  EXPECT_TRUE(h.mic_events.try_send(audio::AudioEvent::gap(2)).queued());
  ASSERT_FALSE(h.run_pass());
  EXPECT_EQ(s.capture->socket->state, SocketLink::State::Admitted);
  EXPECT_EQ(queued(s, SourceChannel::Mic), 1u);
}

TEST(SessionLoopWakes, FramesAreNotMissedWhileSourcesKeepTheLoopBusy) {
  // Another thread keeps both sources full, so the loop is mostly busy with them when
  // a frame arrives; each frame must still be answered.
  SessionHarness h;
  std::promise<void> capturing;
  std::future<core::ExitCode> loop = std::async(std::launch::async, [&h, &capturing] {
    h.begin_fake_capture();
    capturing.set_value();
    return run_host_loop(*h.session);
  });
  ASSERT_EQ(capturing.get_future().wait_for(10s), std::future_status::ready);

  std::atomic<bool> stop{false};
  std::thread chatter([&h, &stop] {
    while (!stop.load()) {
      const bool mic = h.mic_events.try_send(audio::AudioEvent::gap(1)).queued();
      const bool system = h.system_events.try_send(audio::AudioEvent::gap(1)).queued();
      if (!mic && !system) std::this_thread::yield();
    }
  });

  constexpr int kFrames = 200;
  int unanswered = 0;
  for (int i = 0; i < kFrames && unanswered == 0; ++i) {
    h.frame(R"({"type":"tavrel.hello","request_id":")" + std::to_string(i) +
            R"(","protocol":2,"app_version":"9"})");
    // A hello is answered with a presence and an acknowledgement.
    for (int answer = 0; answer < 2; ++answer) {
      if (h.outbox.recv_until(runtime::SteadyClock::now() + 5s).status !=
          runtime::RecvStatus::Received) {
        ++unanswered;
        break;
      }
    }
  }
  stop.store(true);
  chatter.join();
  EXPECT_TRUE(h.stdin.try_send(StdinEof{}).queued());
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(loop.get(), core::ExitCode::Clean);
  EXPECT_EQ(unanswered, 0);
}

TEST(SessionLoopWakes, AFrameHeldForOutboxRoomIsTakenWhenTheWriterFreesRoom) {
  // The loop holds the frame back, stops watching stdin and sleeps; the room the page
  // makes by reading one entry must wake it, and the frame must then be taken.
  SessionHarness h;
  for (std::size_t i = 0; i + kPageCommandMaxEntries - 1 < kOutboxCapacity; ++i) {
    h.session->host_io->route(std::nullopt, "queued");
  }
  h.frame(R"({"type":"tavrel.hello","request_id":"h","protocol":2,"app_version":"9"})");
  std::future<std::optional<core::ExitCode>> pass =
      std::async(std::launch::async, [&h] { return h.run_pass(); });
  // However long the loop has looked, the frame waits: it is the only event and needs room.
  ASSERT_EQ(pass.wait_for(50ms), std::future_status::timeout);
  ASSERT_EQ(h.outbox.try_recv().status, runtime::RecvStatus::Received);  // the page reads one
  ASSERT_EQ(pass.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(pass.get());
  EXPECT_FALSE(h.session->host_io->failed());
  std::size_t answers = 0;
  while (h.outbox.try_recv().status == runtime::RecvStatus::Received) ++answers;
  EXPECT_EQ(answers, kOutboxCapacity - kPageCommandMaxEntries + 2);  // presence and ack
}

}  // namespace
}  // namespace zarn::host
