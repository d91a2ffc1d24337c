/*
 * Drives each handler directly and checks three effects through a Shared bundle: the debug text of
 * each queued event, whether the wake event was set, and the overflow flag. Small queue capacities
 * force the full case, and releasing or closing the receiver forces the closed case. The
 * session-creation tests build a simulated machine with one render endpoint, ep1, carrying one
 * session of pid 77, and obtain a real session control from it to pass to the handler.
 */
#include "audio/capture/routing_callbacks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "audio/capture/com_scope.hpp"
#include "platform/sim/core_audio.hpp"
#include "platform/sim/machine.hpp"

namespace zarn::audio {
namespace {

namespace sim = platform::sim;
using platform::DataFlow;

// Host queue, overflow flag and wake event as one monitor's callbacks share them.
struct Shared {
  // Defaults to the production capacity; tests that need a full queue pass 1 or 2.
  explicit Shared(std::size_t capacity = kRoutingQueueCapacity)
      : queue(RoutingEventQueue::make(capacity)) {}

  // The debug forms of the queued events, oldest first, taken out of the queue.
  std::vector<std::string> take_events() {
    std::vector<std::string> texts;
    while (auto event = queue.receiver.try_recv().item) texts.push_back(debug_text(*event));
    return texts;
  }
  bool woken() const {
    // A zero timeout never blocks, and a satisfied wait on an auto-reset event resets it, so each
    // call reports only the signals since the previous call.
    return platform::wait_for_single_object(*wake, 0) == platform::kWaitObject0;
  }

  runtime::QueueEnds<RoutingEvent> queue;
  OverflowFlag overflow = std::make_shared<std::atomic<bool>>(false);
  // The event starts unsignalled, so woken() is true only after a handler has signalled it.
  WakeEvent wake = std::make_shared<const platform::Event>(*platform::create_event(false, false));
};

using Strings = std::vector<std::string>;

TEST(EndpointNotificationClientTest, DeviceChangesWakeTheMonitorAndDefaultChangesDoNot) {
  using Client = EndpointNotificationClient;
  // A lone high surrogate is ill-formed UTF-16; the handler still queues an event, with an empty
  // id.
  const std::u16string lone_surrogate(1, u'\xD800');
  struct Case {
    std::string_view what;
    std::function<void(Client&)> call;
    std::string event;
    bool wakes;
  } cases[] = {
      {"added", [](Client& c) { c.on_device_added(u"ep9"); }, R"(DeviceAdded("ep9"))", true},
      {"removed", [](Client& c) { c.on_device_removed(u"ep9"); }, R"(DeviceRemoved("ep9"))", true},
      {"state active", [](Client& c) { c.on_device_state_changed(u"ep9", 1); },
       R"(DeviceAdded("ep9"))", true},
      {"state disabled", [](Client& c) { c.on_device_state_changed(u"ep9", 2); },
       R"(DeviceRemoved("ep9"))", true},
      {"state unplugged", [](Client& c) { c.on_device_state_changed(u"ep9", 8); },
       R"(DeviceRemoved("ep9"))", true},
      {"null id", [](Client& c) { c.on_device_added(std::nullopt); }, R"(DeviceAdded(""))", true},
      {"invalid id", [&](Client& c) { c.on_device_removed(lone_surrogate); },
       R"(DeviceRemoved(""))", true},
      {"render comms default", [](Client& c) { c.on_default_device_changed(0, 2, u"ep1"); },
       R"(DefaultChanged { role_comms: true, endpoint_id: "ep1" })", false},
      {"capture comms default", [](Client& c) { c.on_default_device_changed(1, 2, u"mic"); },
       R"(DefaultChanged { role_comms: true, endpoint_id: "mic" })", false},
      {"console default", [](Client& c) { c.on_default_device_changed(0, 0, u"ep1"); },
       R"(DefaultChanged { role_comms: false, endpoint_id: "ep1" })", false},
      {"multimedia default", [](Client& c) { c.on_default_device_changed(1, 1, std::nullopt); },
       R"(DefaultChanged { role_comms: false, endpoint_id: "" })", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh queue, flag and event for each case, so no leftover events or wake-ups carry over
    // between cases.
    Shared shared;
    Client client(shared.queue.sender, shared.overflow, shared.wake);
    c.call(client);
    EXPECT_EQ(shared.take_events(), Strings{c.event});
    EXPECT_EQ(shared.woken(), c.wakes);
    EXPECT_FALSE(shared.overflow->load());
  }
}

TEST(EndpointNotificationClientTest, AnEventWithoutRoomIsDroppedAndRaisesTheOverflowFlag) {
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed" : "full");
    // Capacity 1, so the default change alone fills the queue without waking the monitor.
    Shared shared(1);
    EndpointNotificationClient client(shared.queue.sender, shared.overflow, shared.wake);
    client.on_default_device_changed(0, 2, u"ep1");  // fills the queue
    EXPECT_FALSE(shared.overflow->load());
    // Closing the receiver makes the later send fail as closed instead of full; both must behave
    // the same way here.
    if (closed) shared.queue.receiver.close();

    client.on_device_added(u"ep9");
    EXPECT_TRUE(shared.overflow->load());
    EXPECT_TRUE(shared.woken());  // the monitor is woken all the same
    EXPECT_EQ(shared.take_events(),
              Strings{R"(DefaultChanged { role_comms: true, endpoint_id: "ep1" })"});
  }
}

TEST(SessionEventsClientTest, StateChangesAndDisconnectionCarryThePidWithoutWaking) {
  // Capacity 2 holds both events; no wake is expected, because this client never signals.
  Shared shared(2);
  SessionEventsClient client(shared.queue.sender, shared.overflow, 4242);
  client.on_state_changed(platform::kAudioSessionStateInactive);
  client.on_session_disconnected(3);
  EXPECT_EQ(shared.take_events(),
            (Strings{"SessionStateChanged { pid: 4242 }", "SessionDisconnected { pid: 4242 }"}));
  EXPECT_FALSE(shared.woken());
  EXPECT_FALSE(shared.overflow->load());

  // After the drain, three sends meet room for two, so the third is dropped and raises the flag.
  for (int i = 0; i < 3; ++i) client.on_state_changed(platform::kAudioSessionStateExpired);
  EXPECT_TRUE(shared.overflow->load());
  EXPECT_EQ(shared.take_events(),
            (Strings{"SessionStateChanged { pid: 4242 }", "SessionStateChanged { pid: 4242 }"}));
}

// A session control as the platform hands one to OnSessionCreated.
class SessionNotificationClientTest : public ::testing::Test {
 protected:
  // Walks the simulated enumerator chain down to session 0 of ep1, which belongs to pid 77; each
  // step is unwrapped without checks, so a failure ends the test.
  platform::SessionControl session_of_pid_77() const {
    auto enumerator = std::move(**platform::create_device_enumerator());
    auto device = std::move(**enumerator.get_device(u"ep1"));
    auto manager = std::move(**platform::activate_session_manager(device));
    auto sessions = std::move(**manager.get_session_enumerator());
    return std::move(**sessions.get_session(0));
  }

  static std::uint32_t pid_of(const platform::SessionControl& session) {
    // Yields 0 when the process id is unavailable, which would fail the pid checks below.
    return (*session.query_control2())->get_process_id().value_or(0);
  }

  static sim::SimAudio world() {
    sim::SimEndpoint speakers;
    speakers.id = "ep1";
    speakers.flow = DataFlow::Render;
    return sim::SimAudio{{speakers}, {{"s77", 77, "ep1"}}, {}};
  }

  // Members are initialised in declaration order, so the simulated machine and audio world exist
  // before ComScope::enter runs.
  sim::ScopedMachine machine_{sim::Machine{}};
  sim::ScopedAudio audio_{world()};
  core::Result<ComScope> com_ = ComScope::enter();
  Shared shared_;
  // Capacity 1, so the second creation finds the queue full.
  runtime::QueueEnds<CreatedSession> created_ = NotificationQueue::make(1);
};

TEST_F(SessionNotificationClientTest, ANewSessionGoesToTheMonitorWithItsEndpointId) {
  SessionNotificationClient client("ep1", created_.sender, shared_.overflow, shared_.wake);
  client.on_session_created(session_of_pid_77());
  EXPECT_TRUE(shared_.woken());
  EXPECT_FALSE(shared_.overflow->load());
  // Session creations go only to the notification queue; the host queue stays empty.
  EXPECT_TRUE(shared_.take_events().empty());  // nothing for the host before the reconcile

  auto created = created_.receiver.try_recv();
  ASSERT_TRUE(created.item.has_value());
  EXPECT_EQ(created.item->endpoint_id, "ep1");
  EXPECT_EQ(pid_of(created.item->control), 77u);
}

TEST_F(SessionNotificationClientTest, AFullQueueRaisesTheOverflowFlagAndAClosedOneDoesNot) {
  SessionNotificationClient client("ep1", created_.sender, shared_.overflow, shared_.wake);
  client.on_session_created(session_of_pid_77());
  EXPECT_TRUE(shared_.woken());
  client.on_session_created(session_of_pid_77());  // full
  EXPECT_TRUE(shared_.overflow->load());
  EXPECT_TRUE(shared_.woken());

  shared_.overflow->store(false);
  // Releasing the receiver closes the queue: the failed send below and the missing session both
  // leave the flag clear, yet each still wakes the monitor.
  created_.receiver.release();  // the monitor has ended
  client.on_session_created(session_of_pid_77());
  client.on_session_created(std::nullopt);
  EXPECT_FALSE(shared_.overflow->load());
  EXPECT_TRUE(shared_.woken());
}

}  // namespace
}  // namespace zarn::audio
