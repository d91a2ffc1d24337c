/*
 * Runs the routing monitor against a simulated machine and Core Audio world. The tests cover
 * events reaching the receiver, registrations following devices and sessions, the report after a
 * full queue, idle wake and reconcile timing, a failing wait, and teardown after release or after
 * an exception. They also cover start failures and a start that times out. The fixture passes each
 * monitor a before_report hook that owns a shared_ptr. The thread releases that hook only when it
 * ends, after leaving COM, so expiry of the weak_ptr is how a test sees the thread end. COM
 * counters are read when the fixture is built, so each test can check that COM was left balanced.
 */
#include "audio/capture/routing_monitor.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture/testing/sim_routing.hpp"
#include "core/testing/log_capture.hpp"
#include "platform/api/core_audio.hpp"
#include "platform/sim/core_audio.hpp"
#include "platform/sim/machine.hpp"

namespace zarn::audio {
namespace {

namespace sim = platform::sim;
using core::testing::LogCapture;
using platform::DataFlow;
using testing::eventually;
using testing::registration_recorded;
using testing::sim_endpoint;
using testing::sim_session;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using RoutingReceiver = runtime::QueueReceiver<RoutingEvent>;

// Callbacks fire on threads of the simulation; the monitor runs on its own, in the
// simulation's virtual time.
class RoutingMonitorTest : public ::testing::Test {
 protected:
  // The destructor body runs before any member is destroyed, so the monitor sees its receiver
  // closed and ends while the simulated machine and audio world still exist.
  ~RoutingMonitorTest() override {
    // Whatever a test left running ends before the world goes away.
    receiver_.release();
    EXPECT_TRUE(ended());
  }

  // Starts a monitor whose end the fixture can see.
  core::Result<RoutingReceiver> start(std::chrono::nanoseconds timeout = kRoutingStartTimeout,
                                      std::function<void()> before_report = nullptr) {
    // The local `alive` is destroyed when start returns, which leaves the hook as its only owner.
    // If the start fails before spawning the thread, the hook is dropped at once and the weak_ptr
    // expires immediately.
    auto alive = std::make_shared<int>(0);
    thread_alive_ = alive;
    // Wrapping the test's hook lets a test delay the monitor thread or throw on it just before it
    // reports a successful start.
    return detail::start_routing_monitor(timeout, [alive, hook = std::move(before_report)] {
      if (hook) hook();
    });
  }
  // Starts a monitor that must start.
  void start_ok() {
    auto started = start();
    ASSERT_TRUE(started.has_value()) << started.error().full();
    receiver_ = std::move(*started);
  }
  // Whether the monitor thread has ended (bounded wait); it ends after leaving COM.
  bool ended() const {
    return eventually([&] { return thread_alive_.expired(); });
  }
  // The next event's debug form, or "none" when nothing came in time.
  std::string next_event() {
    // Waits up to kRoutingBound, for events that may be queued only after the fire call has
    // returned.
    auto received = receiver_.recv_until(runtime::SteadyClock::now() + testing::kRoutingBound);
    return received.item ? debug_text(*received.item) : "none";
  }
  // The debug form of an event queued already, or "none".
  std::string queued_event() {
    // Does not wait: when used right after a fire call, it expects the callback to have queued the
    // event before that call returned.
    auto received = receiver_.try_recv();
    return received.item ? debug_text(*received.item) : "none";
  }

  // Declared before the receiver, so the machine and the world are built before any monitor
  // starts.
  sim::ScopedMachine machine_{sim::Machine{}};
  sim::ScopedAudio audio_{testing::routing_world()};
  LogCapture logs_;
  const std::int64_t com_before_ = sim::com_initializations_outstanding();
  const std::int64_t unbalanced_before_ = sim::com_unbalanced_uninitializations();
  std::weak_ptr<int> thread_alive_;
  RoutingReceiver receiver_;
};

TEST_F(RoutingMonitorTest, DeviceAndDefaultChangesReachTheReceiverAtOnce) {
  start_ok();
  sim::fire_device_added(sim_endpoint("ep9", DataFlow::Render));
  EXPECT_EQ(queued_event(), R"(DeviceAdded("ep9"))");
  // The monitor was woken and registered the new endpoint.
  EXPECT_TRUE(eventually([] { return registration_recorded("+sessions ep9"); }));

  // Role 2 comes out as role_comms: true.
  sim::fire_default_changed(DataFlow::Render, 2, "ep9");
  EXPECT_EQ(queued_event(), R"(DefaultChanged { role_comms: true, endpoint_id: "ep9" })");
  // Capture defaults are reported too, and role 0 comes out as role_comms: false.
  sim::fire_default_changed(DataFlow::Capture, 0, "mic");
  EXPECT_EQ(queued_event(), R"(DefaultChanged { role_comms: false, endpoint_id: "mic" })");

  // A state change to 4 is reported as DeviceRemoved, and the monitor drops its sessions
  // registration on that endpoint.
  sim::fire_device_state_changed("ep9", 4);
  EXPECT_EQ(queued_event(), R"(DeviceRemoved("ep9"))");
  EXPECT_TRUE(eventually([] { return registration_recorded("-sessions ep9"); }));
}

TEST_F(RoutingMonitorTest, ANewSessionIsReportedWithItsPidAndThenItsChanges) {
  start_ok();
  sim::fire_session_created(sim_session("s77", 77, "ep1"));
  EXPECT_EQ(next_event(), R"(SessionCreated { pid: 77, endpoint_id: "ep1" })");
  // ASSERT, because the state and disconnect events below come only through the events
  // registration on s77.
  ASSERT_TRUE(eventually([] { return registration_recorded("+events s77"); }));

  sim::fire_session_state_changed("s77", platform::kAudioSessionStateInactive);
  EXPECT_EQ(queued_event(), "SessionStateChanged { pid: 77 }");
  sim::fire_session_disconnected("s77", 0);
  EXPECT_EQ(queued_event(), "SessionDisconnected { pid: 77 }");
}

TEST_F(RoutingMonitorTest, AFullQueueDropsEventsAndTheNextReconcileReportsTheLossOnce) {
  start_ok();
  // With a capacity of 256, the loop fires 257 times, 256 events fit in the queue and the last one
  // is dropped.
  for (std::size_t i = 0; i <= kRoutingQueueCapacity; ++i) {
    sim::fire_default_changed(DataFlow::Render, 2, "ep1");  // the last one is dropped
  }
  EXPECT_EQ(receiver_.size(), kRoutingQueueCapacity);

  // Room for one: a reconcile fills it with the notice of the loss.
  EXPECT_EQ(queued_event(), R"(DefaultChanged { role_comms: true, endpoint_id: "ep1" })");
  // Taking one event leaves 255 in the queue; the monitor's reconcile adds the loss notice, which
  // brings the size back to 256.
  ASSERT_TRUE(eventually([&] { return receiver_.size() == kRoutingQueueCapacity; }));
  const Strings events = testing::take_routing_events(receiver_);
  // The loss notice takes the form of a SessionStateChanged with pid 0.
  EXPECT_EQ(events.back(), "SessionStateChanged { pid: 0 }");
  // The front is the DefaultChanged event, and 255 copies of it remain after the one taken above.
  EXPECT_EQ(std::count(events.begin(), events.end(), events.front()),
            static_cast<std::ptrdiff_t>(kRoutingQueueCapacity - 1));

  // Later reconciles have nothing more to say.
  const auto reconciles = sim::call_count(sim::Call::EnumAudioEndpoints);
  // Each reconcile enumerates endpoints, so two more such calls mean at least one whole reconcile
  // ran after the notice was queued.
  ASSERT_TRUE(
      eventually([&] { return sim::call_count(sim::Call::EnumAudioEndpoints) >= reconciles + 2; }));
  EXPECT_EQ(queued_event(), "none");
}

TEST_F(RoutingMonitorTest, AnIdleMonitorWaitsAQuarterSecondAndReconcilesEveryFiveSeconds) {
  start_ok();
  const runtime::Clock& clock = platform::audio_clock();
  const auto waits_before = sim::call_count(sim::Call::WaitForMultipleObjects);
  const auto reconciles_before = sim::call_count(sim::Call::EnumAudioEndpoints);
  const runtime::Instant before = clock.now();
  // Only the monitor's waits advance this virtual clock, so this waits for 60 s of it.
  ASSERT_TRUE(eventually([&] { return clock.now() >= before + 60s; }));
  const auto reconciles = sim::call_count(sim::Call::EnumAudioEndpoints) - reconciles_before;
  const auto waits = sim::call_count(sim::Call::WaitForMultipleObjects) - waits_before;
  const auto elapsed = clock.now() - before;

  // Nothing else moves the virtual clock: each wait took 250 ms of it (the few of them
  // between the readings aside).
  EXPECT_NEAR(static_cast<double>(waits) * 0.25, std::chrono::duration<double>(elapsed).count(),
              1.0);
  // For 60 s that is about 240 waits and about 12 reconciles, each within a tolerance of 1.
  EXPECT_NEAR(static_cast<double>(reconciles), std::chrono::duration<double>(elapsed).count() / 5.0,
              1.0);
}

TEST_F(RoutingMonitorTest, AFailingWaitDoesNotSpinTheThread) {
  start_ok();
  const auto began = runtime::SteadyClock::now();
  // The next two waits return kWaitFailed.
  sim::fail_next(sim::Call::WaitForMultipleObjects, platform::kWaitFailed, 2);
  const auto waits = sim::call_count(sim::Call::WaitForMultipleObjects);
  // Two more waits: the second failure at least was among them or before them.
  ASSERT_TRUE(
      eventually([&] { return sim::call_count(sim::Call::WaitForMultipleObjects) >= waits + 2; }));
  // The sleep after a failed wait runs in real time, not virtual time, so at least 250 ms must
  // pass on the steady clock.
  EXPECT_GE(runtime::SteadyClock::now() - began, 250ms);

  // After the failures the monitor still handles callbacks and reconciles.
  sim::fire_device_added(sim_endpoint("ep9", DataFlow::Render));
  EXPECT_EQ(queued_event(), R"(DeviceAdded("ep9"))");
  EXPECT_TRUE(eventually([] { return registration_recorded("+sessions ep9"); }));
}

TEST_F(RoutingMonitorTest, ReleasingTheReceiverUnregistersEverythingAndLeavesCom) {
  struct Case {
    std::string_view what;
    std::optional<std::uint32_t> co_initialize;  // injected result
    std::int64_t com_while_running;
  } cases[] = {
      {"own apartment", std::nullopt, 1},
      {"another apartment", 0x80010106, 0},  // RPC_E_CHANGED_MODE: never undone
  };
  // Each case starts a fresh monitor into receiver_ and releases it at the end of the case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.co_initialize) sim::fail_next(sim::Call::CoInitializeEx, *c.co_initialize);
    start_ok();
    // In its own apartment the monitor holds one COM initialization while it runs. When
    // CoInitializeEx returns the injected result, it holds none.
    EXPECT_EQ(sim::com_initializations_outstanding(), com_before_ + c.com_while_running);
    sim::fire_default_changed(DataFlow::Render, 0, "ep2");
    EXPECT_EQ(queued_event(), R"(DefaultChanged { role_comms: false, endpoint_id: "ep2" })");

    // Cleared so that the record holds only what teardown unregisters.
    sim::clear_recorded_registrations();
    receiver_.release();
    ASSERT_TRUE(ended());
    // The order is exact: every session's events registration first, then each endpoint's sessions
    // registration, and the enumerator's endpoint callback last.
    EXPECT_EQ(sim::recorded_registrations(),
              (Strings{"-events s1", "-events s2", "-events s3", "-sessions ep1", "-sessions ep2",
                       "-endpoint"}));
    EXPECT_EQ(sim::live_callback_objects(), 0);
    EXPECT_EQ(sim::com_initializations_outstanding(), com_before_);
    // No COM uninitialization without a matching initialization, which matters in the case where
    // the monitor never initialized COM itself.
    EXPECT_EQ(sim::com_unbalanced_uninitializations(), unbalanced_before_);
  }
}

TEST_F(RoutingMonitorTest, AThreadEndedByAnExceptionUnregistersEverythingAndLeavesCom) {
  // Cleared before the start, so the record holds both the registrations and the unregistrations
  // of this run.
  sim::clear_recorded_registrations();
  // Thrown on the monitor thread once every callback is registered.
  const auto started =
      start(kRoutingStartTimeout, [] { throw std::runtime_error("fault on the monitor thread"); });
  // The thread dies after registering everything and before reporting, so the start fails.
  ASSERT_FALSE(started.has_value());
  ASSERT_TRUE(ended());
  Strings unregistered;
  // Only the unregistrations are compared; the registrations made during the start are left out.
  for (const std::string& entry : sim::recorded_registrations()) {
    if (entry.starts_with('-')) unregistered.push_back(entry);
  }
  EXPECT_EQ(unregistered, (Strings{"-events s1", "-events s2", "-events s3", "-sessions ep1",
                                   "-sessions ep2", "-endpoint"}));
  EXPECT_EQ(sim::live_callback_objects(), 0);
  EXPECT_EQ(sim::com_initializations_outstanding(), com_before_);
  EXPECT_EQ(sim::com_unbalanced_uninitializations(), unbalanced_before_);
}

TEST_F(RoutingMonitorTest, StartFailuresAreReportedAndLeaveNothingBehind) {
  struct Case {
    sim::Call call;
    std::uint32_t code;
    std::string error;
  } cases[] = {
      {sim::Call::CreateEvent, 8,
       "Not enough memory resources are available to process this command. (os error 8)"},
      {sim::Call::CoInitializeEx, 0x80004005, "CoInitializeEx failed: 0x80004005"},
      {sim::Call::CreateDeviceEnumerator, 0x80004005,
       "create IMMDeviceEnumerator: Unspecified error (0x80004005)"},
      {sim::Call::RegisterEndpointNotificationCallback, 0x80004005,
       "RegisterEndpointNotificationCallback: Unspecified error (0x80004005)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    sim::clear_recorded_registrations();
    // The CreateEvent failure happens in the starter before any thread is spawned; the other three
    // happen on the monitor thread.
    sim::fail_next(c.call, c.code);
    const auto started = start();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().full(), c.error);
    ASSERT_TRUE(ended());
    // Empty means that nothing was registered or unregistered in any of these cases.
    EXPECT_EQ(sim::recorded_registrations(), Strings{});
    EXPECT_EQ(sim::live_callback_objects(), 0);
    EXPECT_EQ(sim::com_initializations_outstanding(), com_before_);
    EXPECT_EQ(sim::com_unbalanced_uninitializations(), unbalanced_before_);
  }
}

TEST_F(RoutingMonitorTest, AMonitorThatDoesNotReportInTimeFailsTheStartAndEndsByItself) {
  std::promise<void> go;
  std::shared_future<void> gone = go.get_future().share();
  // The hook blocks until `go` is set or kRoutingBound passes, which holds the report well past
  // the 50 ms deadline.
  const auto started = start(50ms, [gone] { (void)gone.wait_for(testing::kRoutingBound); });
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().full(), "routing monitor did not start within 50ms");
  // A single link: no context is added to the timeout error.
  EXPECT_EQ(started.error().chain().size(), 1u);

  // The thread now reports to a starter that has given up. That starter already released the
  // receiver, so the loop ends after its first wait.
  go.set_value();
  ASSERT_TRUE(ended());
  // The enumerator's callback was unregistered on the way out.
  EXPECT_TRUE(registration_recorded("-endpoint"));
  EXPECT_EQ(sim::live_callback_objects(), 0);
  EXPECT_EQ(sim::com_initializations_outstanding(), com_before_);
}

}  // namespace
}  // namespace zarn::audio
