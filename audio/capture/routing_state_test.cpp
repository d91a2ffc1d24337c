/*
 * Exercises routing registration against a simulated machine, with the test thread playing the
 * monitor thread. Each test gets a fresh `RoutingState` from `SetUp` and drives it with simulated
 * device and session notifications, injected call failures and explicit reconciles. It then checks
 * four things: the recorded "+"/"-" registration strings, the events in the host queue, the wake
 * event and the logs. `TearDown` unregisters everything and requires that no simulated callback
 * object is still alive.
 */
#include "audio/capture/routing_state.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "audio/capture/com_scope.hpp"
#include "audio/capture/testing/sim_routing.hpp"
#include "core/testing/log_capture.hpp"
#include "platform/sim/core_audio.hpp"
#include "platform/sim/machine.hpp"

namespace zarn::audio {
namespace {

namespace sim = platform::sim;
using core::testing::LogCapture;
using platform::DataFlow;
using testing::routing_world;
using testing::sim_endpoint;
using testing::sim_session;
using Strings = std::vector<std::string>;

// Everything that a first reconcile of the routing world registers, in order.
const Strings kFirstRegistrations = {"+sessions ep1", "+events s1", "+events s2", "+sessions ep2",
                                     "+events s3"};

// Reconciles on the test thread, which plays the monitor thread.
class RoutingStateTest : public ::testing::Test {
 protected:
  // Subclasses pass in a different simulated world or a different host queue capacity.
  explicit RoutingStateTest(sim::SimAudio world = routing_world(),
                            std::size_t host_capacity = kRoutingQueueCapacity)
      : audio_(std::move(world)), host_(RoutingEventQueue::make(host_capacity)) {}

  void SetUp() override {
    // COM must be entered on this thread before anything is registered. A failed `ASSERT` in
    // `SetUp` stops the test before its body runs.
    ASSERT_TRUE(com_.has_value()) << com_.error().full();
    // This discards registrations recorded by earlier tests, so the check below sees only this
    // setup's registrations.
    sim::clear_recorded_registrations();
    auto state = register_routing_callbacks(host_.sender, wake_);
    ASSERT_TRUE(state.has_value()) << state.error().full();
    state_.emplace(std::move(*state));
    // Setup registers only the endpoint client, because both maps stay empty until the first
    // reconcile.
    EXPECT_EQ(take_registrations(), Strings{"+endpoint"});
  }

  void TearDown() override {
    // The state is unregistered before it is destroyed, so the live-object count can reach 0.
    unregister_routing(*state_);
    state_.reset();
    EXPECT_EQ(sim::live_callback_objects(), 0);
  }

  // The registrations recorded since the last call.
  static Strings take_registrations() {
    Strings recorded = sim::recorded_registrations();
    sim::clear_recorded_registrations();
    return recorded;
  }
  Strings take_events() { return testing::take_routing_events(host_.receiver); }
  bool woken() const {
    // A timeout of 0 polls the event without blocking.
    return platform::wait_for_single_object(*wake_, 0) == platform::kWaitObject0;
  }
  void reconcile() { reconcile_routing(*state_); }
  // The texts of the logged records with `message`.
  Strings logged(std::string_view message) const {
    Strings texts;
    for (const auto& record : logs_.find(message)) texts.push_back(record.text());
    return texts;
  }

  // Members are destroyed in reverse order, so `state_` goes first, before the queues, the COM
  // scope and the simulated world it depends on.
  sim::ScopedMachine machine_{sim::Machine{}};
  sim::ScopedAudio audio_;
  LogCapture logs_;
  core::Result<ComScope> com_ = ComScope::enter();
  runtime::QueueEnds<RoutingEvent> host_;
  WakeEvent wake_ = std::make_shared<const platform::Event>(*platform::create_event(false, false));
  std::optional<RoutingState> state_;
};

// The expected list follows the endpoint order ep1 and then ep2, each followed by its own
// sessions.
TEST_F(RoutingStateTest, TheFirstReconcileRegistersEveryRenderEndpointWithItsSessions) {
  reconcile();
  EXPECT_EQ(take_registrations(), kFirstRegistrations);
  // Sessions found at an endpoint's registration are not news for the host.
  EXPECT_EQ(take_events(), Strings{});
  // One endpoint client, two session notification objects, three session events objects.
  EXPECT_EQ(sim::live_callback_objects(), 6);

  // A second pass with nothing changed is a no-op.
  reconcile();
  EXPECT_EQ(take_registrations(), Strings{});
  EXPECT_EQ(take_events(), Strings{});
}

TEST_F(RoutingStateTest, ANewSessionIsReportedWithItsPidAndRegisteredForItsEvents) {
  reconcile();
  (void)take_registrations();
  // A creation goes into the notification queue and signals the wake event, but it reaches the
  // host only through a reconcile.
  sim::fire_session_created(sim_session("s77", 77, "ep1"));
  EXPECT_TRUE(woken());
  EXPECT_EQ(take_events(), Strings{});  // the reconcile reports it

  reconcile();
  EXPECT_EQ(take_events(), Strings{R"(SessionCreated { pid: 77, endpoint_id: "ep1" })"});
  EXPECT_EQ(take_registrations(), Strings{"+events s77"});

  // Session events go straight into the host queue without a reconcile, and they do not signal the
  // wake event.
  sim::fire_session_state_changed("s77", platform::kAudioSessionStateInactive);
  sim::fire_session_disconnected("s77", 0);
  EXPECT_EQ(take_events(),
            (Strings{"SessionStateChanged { pid: 77 }", "SessionDisconnected { pid: 77 }"}));
  EXPECT_FALSE(woken());
}

class RoutingStateWithoutIdsTest : public RoutingStateTest {
 protected:
  // The world has three sessions on ep1: one with no identifier, one with an empty identifier, and
  // `s1`.
  RoutingStateWithoutIdsTest()
      : RoutingStateTest(sim::SimAudio{{sim_endpoint("ep1", DataFlow::Render)},
                                       {sim_session(std::nullopt, 21, "ep1"),
                                        sim_session("", 22, "ep1"), sim_session("s1", 11, "ep1")},
                                       {}}) {}
};

TEST_F(RoutingStateWithoutIdsTest, SessionsWithoutAnInstanceIdentifierAreNotRegistered) {
  reconcile();
  // The count of 3 covers the endpoint client, ep1's notification object and s1's events object.
  EXPECT_EQ(take_registrations(), (Strings{"+sessions ep1", "+events s1"}));
  EXPECT_EQ(sim::live_callback_objects(), 3);

  // A new one is still reported, but not registered either.
  sim::fire_session_created(sim_session(std::nullopt, 23, "ep1"));
  sim::fire_session_created(sim_session("", 24, "ep1"));
  reconcile();
  EXPECT_EQ(take_events(), (Strings{R"(SessionCreated { pid: 23, endpoint_id: "ep1" })",
                                    R"(SessionCreated { pid: 24, endpoint_id: "ep1" })"}));
  EXPECT_EQ(take_registrations(), Strings{});
}

// Each case fails the first matching call, which is ep1's, so ep2 still registers in the same
// pass. Cases that fail at the enumerator show ep1's notification registered and then undone.
TEST_F(RoutingStateTest, AnEndpointThatFailsToRegisterIsLoggedUndoneAndRetried) {
  struct Case {
    sim::Call call;
    std::uint32_t code;
    std::string_view step;
    Strings registrations;  // of the failing reconcile
  } cases[] = {
      {sim::Call::ActivateSessionManager,
       0x80004005,
       "activate IAudioSessionManager2",
       {"+sessions ep2", "+events s3"}},
      // A success without an interface.
      {sim::Call::ActivateSessionManager,
       0,
       "activate IAudioSessionManager2",
       {"+sessions ep2", "+events s3"}},
      {sim::Call::RegisterSessionNotification,
       0x80004005,
       "RegisterSessionNotification",
       {"+sessions ep2", "+events s3"}},
      {sim::Call::GetSessionEnumerator,
       0x80004005,
       "GetSessionEnumerator",
       {"+sessions ep1", "-sessions ep1", "+sessions ep2", "+events s3"}},
      {sim::Call::GetSessionEnumerator,
       0,
       "GetSessionEnumerator",
       {"+sessions ep1", "-sessions ep1", "+sessions ep2", "+events s3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    // Each case starts from a fresh state so that ep1 is unregistered again when the failure is
    // injected.
    unregister_routing(*state_);
    state_.reset();
    auto state = register_routing_callbacks(host_.sender, wake_);
    ASSERT_TRUE(state.has_value()) << state.error().full();
    state_.emplace(std::move(*state));
    (void)take_registrations();
    // The log count before the case, so that exactly one new record can be required.
    const std::size_t logged_before = logs_.records().size();

    sim::fail_next(c.call, c.code);
    reconcile();
    EXPECT_EQ(take_registrations(), c.registrations);
    const auto records = logs_.records();
    ASSERT_EQ(records.size(), logged_before + 1);
    EXPECT_EQ(records.back().level, core::log::Level::Warn);
    EXPECT_EQ(records.back().target, "tavrel_audio::windows::notify");
    EXPECT_EQ(records.back().text(),
              "session notification registration failed endpoint=ep1 error=" + std::string(c.step));
    // Nothing is left of the failed attempt: the endpoint client, ep2's object and s3's.
    EXPECT_EQ(sim::live_callback_objects(), 3);

    // The next pass retries ep1 and registers it with both of its sessions.
    reconcile();
    EXPECT_EQ(take_registrations(), (Strings{"+sessions ep1", "+events s1", "+events s2"}));
  }
}

// Covers three ways a registration is let go: a removed endpoint, an expired session and a session
// whose state cannot be read.
TEST_F(RoutingStateTest, VanishedEndpointsAndEndedSessionsAreLetGo) {
  reconcile();
  (void)take_registrations();
  // Device removal goes from the endpoint client to the host and wakes the monitor.
  sim::fire_device_removed("ep2");
  EXPECT_TRUE(woken());
  reconcile();
  // The order shows that forgetting the endpoint comes before pruning its session in the same
  // pass.
  EXPECT_EQ(take_registrations(), (Strings{"-sessions ep2", "-events s3"}));
  EXPECT_EQ(take_events(), Strings{R"(DeviceRemoved("ep2"))"});

  sim::fire_session_state_changed("s2", platform::kAudioSessionStateExpired);
  reconcile();
  EXPECT_EQ(take_registrations(), Strings{"-events s2"});

  // A session whose state cannot be read is let go too.
  sim::fail_next(sim::Call::SessionGetState, 0x80004005);
  reconcile();
  EXPECT_EQ(take_registrations(), Strings{"-events s1"});
  // The count of 2 is the endpoint client and ep1's notification object.
  EXPECT_EQ(sim::live_callback_objects(), 2);  // the endpoint client and ep1's object
}

// A failed endpoint listing must leave the overflow flag and the queued creation for the next
// successful pass.
TEST_F(RoutingStateTest, AFailedEndpointListEndsThePassAndTheNextOneCatchesUp) {
  reconcile();
  (void)take_registrations();
  sim::fire_session_created(sim_session("s77", 77, "ep1"));
  // Raising the flag by hand stands for an overflow that a callback saw.
  state_->overflow->store(true);

  sim::fail_next(sim::Call::EnumAudioEndpoints, 0x80004005);
  reconcile();
  EXPECT_EQ(logged("render endpoint enumeration failed").size(), 1u);
  EXPECT_EQ(take_events(), Strings{});
  EXPECT_EQ(take_registrations(), Strings{});
  EXPECT_TRUE(state_->overflow->load());

  reconcile();
  // The overflow notice comes before the creation because the resync runs before the drain.
  EXPECT_EQ(take_events(), (Strings{"SessionStateChanged { pid: 0 }",
                                    R"(SessionCreated { pid: 77, endpoint_id: "ep1" })"}));
  EXPECT_EQ(take_registrations(), Strings{"+events s77"});
}

// Each case simulates a dropped creation and checks that the resync still registers the session
// and notifies the host exactly once, whether or not a fault hits.
TEST_F(RoutingStateTest, AnOverflowRegistersMissedSessionsAndTellsTheHostOnce) {
  struct Case {
    std::string_view what;
    std::optional<sim::Call> fault;
    bool flag_again;
  } cases[] = {
      {"resynchronised", std::nullopt, false},
      {"no session enumerator", sim::Call::GetSessionEnumerator, true},
      {"no session count", sim::Call::SessionEnumeratorGetCount, true},
      {"a session unreadable", sim::Call::GetSession, true},
  };
  reconcile();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Sessions that the endpoint objects never reported (as if their creations had been
    // dropped) appear through the resynchronisation.
    const std::string id = "r" + std::string(c.what);
    // Taking the creation straight back out of the queue means only the resync can find this
    // session. The id differs in each case, so every case registers a new session.
    sim::fire_session_created(sim_session(id, 90, "ep2"));
    (void)state_->created.try_recv();
    (void)take_registrations();
    state_->overflow->store(true);
    // The fault hits ep1's first matching call, because ep1 is visited before ep2.
    if (c.fault) sim::fail_next(*c.fault, 0x80004005);

    reconcile();
    EXPECT_EQ(take_events(), Strings{"SessionStateChanged { pid: 0 }"});
    EXPECT_EQ(take_registrations(), Strings{"+events " + id});  // through ep2's list
    EXPECT_EQ(state_->overflow->load(), c.flag_again);          // ep1's was not read

    reconcile();
    // When the flag was raised again, the second pass repeats the notice, finds everything
    // registered and clears the flag.
    EXPECT_EQ(take_events(), c.flag_again ? Strings{"SessionStateChanged { pid: 0 }"} : Strings{});
    EXPECT_EQ(take_registrations(), Strings{});
    EXPECT_FALSE(state_->overflow->load());
  }
}

// The failed registration hits s1 (pid 11), the first session visited, and the other sessions
// still register.
TEST_F(RoutingStateTest, AFailedSessionRegistrationIsLoggedAtDebugAndReleased) {
  sim::fail_next(sim::Call::RegisterAudioSessionNotification, 0x80004005);
  reconcile();
  EXPECT_EQ(take_registrations(),
            (Strings{"+sessions ep1", "+events s2", "+sessions ep2", "+events s3"}));
  const auto debugged = logs_.find("RegisterAudioSessionNotification failed");
  ASSERT_EQ(debugged.size(), 1u);
  EXPECT_EQ(debugged[0].level, core::log::Level::Debug);
  EXPECT_EQ(debugged[0].target, "tavrel_audio::windows::notify");
  EXPECT_EQ(debugged[0].text(),
            "RegisterAudioSessionNotification failed pid=11 error=Unspecified error (0x80004005)");
  // The count is one below the full six, so the events object of the failed registration was
  // released.
  EXPECT_EQ(sim::live_callback_objects(), 5);
}

// A host queue with room for two events.
class RoutingStateSmallQueueTest : public RoutingStateTest {
 protected:
  // A host queue capacity of 2 is small enough to overflow with a few events.
  RoutingStateSmallQueueTest() : RoutingStateTest(routing_world(), 2) {}
};

// The two default changes fill the host queue, so the session state change finds no room and
// raises the flag.
TEST_F(RoutingStateSmallQueueTest, EventsThatFindNoRoomAreMadeUpForOnceThereIsRoom) {
  reconcile();
  sim::fire_session_created(sim_session("s77", 77, "ep1"));
  sim::fire_default_changed(DataFlow::Render, 2, "ep2");
  sim::fire_default_changed(DataFlow::Render, 0, "ep2");
  sim::fire_session_state_changed("s1", platform::kAudioSessionStateInactive);  // dropped
  EXPECT_TRUE(state_->overflow->load());

  // Still full: the creation and the notice of the overflow are dropped again.
  reconcile();
  EXPECT_TRUE(state_->overflow->load());
  EXPECT_TRUE(testing::registration_recorded("+events s77"));

  EXPECT_EQ(take_events(),
            (Strings{R"(DefaultChanged { role_comms: true, endpoint_id: "ep2" })",
                     R"(DefaultChanged { role_comms: false, endpoint_id: "ep2" })"}));
  // Once the events are taken and there is room, only the overflow notice is delivered, and the
  // flag clears.
  reconcile();
  EXPECT_EQ(take_events(), Strings{"SessionStateChanged { pid: 0 }"});
  EXPECT_FALSE(state_->overflow->load());
}

// A host queue with room for every event of a burst of creations.
class RoutingStateLargeQueueTest : public RoutingStateTest {
 protected:
  // The capacity of 1024 keeps the host queue from overflowing during the burst.
  RoutingStateLargeQueueTest() : RoutingStateTest(routing_world(), 1024) {}
};

TEST_F(RoutingStateLargeQueueTest, CreationsBeyondTheQueueAreCaughtUpByTheResynchronisation) {
  reconcile();
  // One creation more than the queue holds: it is dropped and raises the flag.
  for (std::uint32_t pid = 1000; pid <= 1000 + kNotificationQueueCapacity; ++pid) {
    sim::fire_session_created(sim_session("n" + std::to_string(pid), pid, "ep2"));
  }
  EXPECT_TRUE(state_->overflow->load());
  (void)take_registrations();

  reconcile();
  const Strings events = take_events();
  // The expected last pid, 1255 = 1000 + capacity - 1, ties this to a capacity of 256. That equals
  // `kCreationsPerReconcile`, so one pass drains every queued creation.
  ASSERT_EQ(events.size(), 1 + kNotificationQueueCapacity);
  EXPECT_EQ(events.front(), "SessionStateChanged { pid: 0 }");
  EXPECT_EQ(events[1], R"(SessionCreated { pid: 1000, endpoint_id: "ep2" })");
  EXPECT_EQ(events.back(), R"(SessionCreated { pid: 1255, endpoint_id: "ep2" })");
  // The resynchronisation registered every one, the dropped creation included.
  const Strings registered = take_registrations();
  // The resync, running before the drain, registers all 257 sessions from ep2's list. The drained
  // creations therefore add no further registrations.
  EXPECT_EQ(registered.size(), kNotificationQueueCapacity + 1);
  EXPECT_EQ(registered.back(), "+events n1256");
  EXPECT_FALSE(state_->overflow->load());
}

}  // namespace
}  // namespace zarn::audio
