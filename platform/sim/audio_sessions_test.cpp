/*
 * Tests the simulated audio endpoint and session layer against a fixed five-endpoint world. It
 * covers endpoint collections filtered by flow and state mask, and session enumerators that keep
 * the sessions they saw. It checks that session state follows world changes and endpoint removal,
 * and which apartments may call session objects. It also covers how callback registrations are
 * counted and released, that notifications arrive on other threads, and how injected call failures
 * behave. The fixture joins the multithreaded apartment, installs the world and creates one device
 * enumerator, in that order. Each test then changes the world through the fire_* functions and
 * watches the result through the API objects or a Recorder.
 */
#include "platform/api/audio_sessions.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/text.hpp"
#include "platform/sim/core_audio.hpp"
#include "platform/sim/machine.hpp"

namespace zarn::platform::sim {
namespace {

// Local state bits for building endpoints and masks; kDeviceStateActive comes from the headers,
// and a mask may combine any of them.
constexpr std::uint32_t kDeviceStateDisabled = 0x2;
constexpr std::uint32_t kDeviceStateUnplugged = 0x8;

// Every endpoint gets the same float stereo 48 kHz mix format, so a test can compare a client's
// get_mix_format with a freshly built endpoint of the same id.
SimEndpoint endpoint(std::string id, DataFlow flow, std::uint32_t state = kDeviceStateActive) {
  SimEndpoint e;
  e.id = std::move(id);
  e.flow = flow;
  e.state = state;
  e.mix_format = wave_format(kWaveFormatIeeeFloat, 2, 48000, 32);
  return e;
}

// The order of endpoints is the order collections list them in: spk, mic, hdmi, jack, usb. So the
// render mask for active endpoints yields spk then usb, with the disabled hdmi and unplugged jack
// left out.
SimAudio world() {
  SimAudio audio;
  audio.endpoints = {endpoint("spk", DataFlow::Render), endpoint("mic", DataFlow::Capture),
                     endpoint("hdmi", DataFlow::Render, kDeviceStateDisabled),
                     endpoint("jack", DataFlow::Render, kDeviceStateUnplugged),
                     endpoint("usb", DataFlow::Render)};
  // Only the console default is set here; the communications default comes only from a later
  // default change, as in the endpoint notification test.
  audio.endpoints[0].default_console = true;
  // Two active sessions with instance ids, on spk and usb, and one inactive session on spk with
  // none. Enumerating spk therefore gives pid 10, then pid 11 printed as "11:(null):0".
  audio.sessions = {
      SimSession{.instance_id = "s-call", .pid = 10, .endpoint_id = "spk"},
      SimSession{.instance_id = "s-usb", .pid = 12, .endpoint_id = "usb"},
      SimSession{.instance_id = std::nullopt,
                 .pid = 11,
                 .endpoint_id = "spk",
                 .state = kAudioSessionStateInactive},
  };
  return audio;
}

// An absent string prints as "(null)", so recorded calls and session strings stay readable when
// the platform returns success with a null id.
std::string utf8(const std::optional<std::u16string>& text) {
  return text ? core::utf16_to_utf8_lossy(*text) : "(null)";
}

// Records what the platform calls, with the threads it calls on.
class Recorder : public EndpointNotificationHandler,
                 public SessionNotificationHandler,
                 public SessionEventsHandler {
 public:
  void on_device_state_changed(const std::optional<std::u16string>& id,
                               std::uint32_t state) override {
    add("state " + utf8(id) + " " + std::to_string(state));
  }
  void on_device_added(const std::optional<std::u16string>& id) override {
    add("added " + utf8(id));
  }
  void on_device_removed(const std::optional<std::u16string>& id) override {
    add("removed " + utf8(id));
  }
  void on_default_device_changed(std::uint32_t flow, std::uint32_t role,
                                 const std::optional<std::u16string>& id) override {
    add("default " + std::to_string(flow) + " " + std::to_string(role) + " " + utf8(id));
  }
  // Unlike the other callbacks, this one also keeps the control it was handed, under the same lock
  // as the call record, so the test can query it later on its own thread.
  void on_session_created(std::optional<SessionControl> session) override {
    std::lock_guard lock(mutex_);
    sessions_.push_back(std::move(session));
    calls_.push_back("created");
    threads_.push_back(std::this_thread::get_id());
  }
  void on_state_changed(std::uint32_t state) override {
    add("session state " + std::to_string(state));
  }
  void on_session_disconnected(std::uint32_t reason) override {
    add("disconnected " + std::to_string(reason));
  }

  // Returns copies under the lock, because callbacks append from notification threads while the
  // test reads.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  // Hands over the stored controls and leaves the list empty, so a second take returns nothing.
  std::vector<std::optional<SessionControl>> take_sessions() {
    std::lock_guard lock(mutex_);
    return std::exchange(sessions_, {});
  }

 private:
  // The call and its thread id are appended under one lock, so calls_[i] and threads_[i] always
  // describe the same callback.
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    threads_.push_back(std::this_thread::get_id());
  }

  // Mutable so the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::thread::id> threads_;
  std::vector<std::optional<SessionControl>> sessions_;
};

// Runs `work` on a thread of its own in the given apartment.
enum class Apartment : std::uint8_t { None, Multithreaded, SingleThreaded };
// The thread is joined before returning, so `work` and `apartment` can be captured by reference. A
// failed ASSERT_TRUE leaves only the lambda, skipping both `work` and co_uninitialize. None runs
// `work` with no COM apartment at all, which session objects answer with kCoENotInitialized.
void on_thread(Apartment apartment, const std::function<void()>& work) {
  std::thread([&] {
    if (apartment == Apartment::Multithreaded) {
      ASSERT_TRUE(co_initialize_multithreaded().succeeded());
      work();
      co_uninitialize();
    } else if (apartment == Apartment::SingleThreaded) {
      ScopedSingleThreadedApartment sta;
      work();
    } else {
      work();
    }
  }).join();
}

// The test thread in the multithreaded apartment for a scope.
struct JoinedApartment {
  // EXPECT rather than ASSERT, so a failed initialize still lets the fixture go on. The destructor
  // then uninitializes anyway, and the simulation counts that as an unbalanced uninitialization.
  JoinedApartment() { EXPECT_TRUE(co_initialize_multithreaded().succeeded()); }
  ~JoinedApartment() { co_uninitialize(); }
  JoinedApartment(const JoinedApartment&) = delete;
  JoinedApartment& operator=(const JoinedApartment&) = delete;
};

// Member order matters. The apartment is joined before the enumerator is created, since creation
// fails outside any apartment, and the world is installed first so the enumerator sees it.
// Destruction runs in reverse: the enumerator goes first, then ScopedAudio restores the previous
// world and drops registrations, and the apartment is left last.
class SimAudioSessionsTest : public ::testing::Test {
 protected:
  // The double dereference takes it as given that the lookup succeeds and yields an interface; the
  // outer level holds the error, the inner the optional object.
  AudioDevice device(std::u16string_view id) const {
    return std::move(**enumerator_.get_device(id));
  }

  SessionManager manager(std::u16string_view id) const {
    return std::move(**activate_session_manager(device(id)));
  }

  // The sessions of an endpoint as enumerated now: "pid:instance id:state".
  std::vector<std::string> sessions_of(const SessionManager& manager) const {
    // A fresh enumerator on each call, so the result shows the sessions as they are now, unlike an
    // enumerator a test keeps. The state prints as a number: 1 for the active sessions, 0 for
    // inactive ones.
    const auto sessions = std::move(**manager.get_session_enumerator());
    std::vector<std::string> out;
    // The count is a signed 32-bit value, which is why get_session(-1) can be tried and refused.
    for (std::int32_t i = 0; i < *sessions.get_count(); ++i) {
      const auto control = std::move(**(*sessions.get_session(i))->query_control2());
      out.push_back(std::to_string(*control.get_process_id()) + ":" +
                    utf8(*control.get_session_instance_identifier()) + ":" +
                    std::to_string(*control.get_state()));
    }
    return out;
  }

  JoinedApartment apartment_;
  ScopedMachine machine_{Machine{}};
  ScopedAudio audio_{world()};
  DeviceEnumerator enumerator_ = std::move(**create_device_enumerator());
};

// Each case is a flow and a state mask, with the expected ids in world order or the expected
// error. Adding the unplugged bit brings jack in between spk and usb. A capture mask with no
// matching endpoint succeeds with an empty collection. A zero mask and the 0x10 mask both fail
// with kEInvalidArg.
TEST_F(SimAudioSessionsTest, CollectionsListTheEndpointsOfAFlowAndStateInWorldOrder) {
  struct Case {
    DataFlow flow;
    std::uint32_t mask;
    std::vector<std::string> ids;  // empty with `error`
    HResult error = kSOk;
  };
  const Case cases[] = {
      {DataFlow::Render, kDeviceStateActive, {"spk", "usb"}},
      {DataFlow::Render, kDeviceStateActive | kDeviceStateUnplugged, {"spk", "jack", "usb"}},
      {DataFlow::Render, 0xF, {"spk", "hdmi", "jack", "usb"}},
      {DataFlow::Capture, kDeviceStateActive, {"mic"}},
      {DataFlow::Capture, kDeviceStateDisabled, {}},
      {DataFlow::Render, 0, {}, kEInvalidArg},
      {DataFlow::Render, 0x10, {}, kEInvalidArg},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mask " << c.mask);
    const auto collection = enum_audio_endpoints(enumerator_, c.flow, c.mask);
    // Failing cases check only the error; there is no collection to inspect.
    if (c.error.failed()) {
      EXPECT_EQ(collection.error(), c.error);
      continue;
    }
    const DeviceCollection& devices = **collection;
    ASSERT_EQ(devices.get_count(), c.ids.size());
    std::vector<std::string> ids;
    for (std::uint32_t i = 0; i < c.ids.size(); ++i) {
      ids.push_back(utf8(*(*devices.item(i))->get_id()));
    }
    EXPECT_EQ(ids, c.ids);
    // The first index past the end is refused, here 2 for {"spk", "usb"}, so a lookup cannot read
    // past the snapshot.
    EXPECT_EQ(devices.item(static_cast<std::uint32_t>(c.ids.size())).error(), kEInvalidArg);
  }
}

// The collection is taken before "new" is added and "usb" removed, yet it keeps both of its
// devices. A fresh enumeration gives spk then new, since the added endpoint goes to the end of the
// world.
TEST_F(SimAudioSessionsTest, CollectionsAreSnapshotsWhoseDevicesWorkLikeOthers) {
  const auto devices = std::move(**enum_audio_endpoints(enumerator_, DataFlow::Render, 1));
  fire_device_added(endpoint("new", DataFlow::Render));
  fire_device_removed("usb");
  EXPECT_EQ(devices.get_count(), 2u);
  // The removed endpoint's device still answers from the snapshot.
  const AudioDevice usb = std::move(**devices.item(1));
  EXPECT_EQ(utf8(*usb.get_id()), "usb");
  // Even the removed endpoint's device can still activate a client, and that client reports the
  // mix format from the snapshot.
  AudioClient client = std::move(**usb.activate_audio_client());
  EXPECT_EQ(client.get_mix_format(), endpoint("usb", DataFlow::Render).mix_format);

  const auto now = std::move(**enum_audio_endpoints(enumerator_, DataFlow::Render, 1));
  ASSERT_EQ(now.get_count(), 2u);
  EXPECT_EQ(utf8(*(*now.item(1))->get_id()), "new");
}

// The kept enumerator `before` keeps its two sessions after a session is created, and indexes 2
// and -1 are out of range. A fresh enumeration appends pid 13 as active. The usb endpoint's
// sessions are unaffected.
TEST_F(SimAudioSessionsTest, SessionEnumeratorsSnapshotAnEndpointsSessions) {
  const SessionManager speakers = manager(u"spk");
  const auto before = std::move(**speakers.get_session_enumerator());
  EXPECT_EQ(sessions_of(speakers), (std::vector<std::string>{"10:s-call:1", "11:(null):0"}));
  EXPECT_EQ(before.get_session(2).error(), kEInvalidArg);
  EXPECT_EQ(before.get_session(-1).error(), kEInvalidArg);

  fire_session_created(SimSession{.instance_id = "s-new", .pid = 13, .endpoint_id = "spk"});
  EXPECT_EQ(before.get_count(), 2);
  EXPECT_EQ(sessions_of(speakers),
            (std::vector<std::string>{"10:s-call:1", "11:(null):0", "13:s-new:1"}));
  EXPECT_EQ(sessions_of(manager(u"usb")), (std::vector<std::string>{"12:s-usb:1"}));
}

// Both controls come from one enumerator of spk: index 0 is s-call and index 1 is the unnamed
// session. The unnamed session was already inactive, so only s-call changes at first. Removing spk
// then moves both to expired.
TEST_F(SimAudioSessionsTest, SessionsReadTheWorldsStateAndExpireWithTheirEndpoint) {
  const auto sessions = std::move(**manager(u"spk").get_session_enumerator());
  const SessionControl2 call = std::move(**(*sessions.get_session(0))->query_control2());
  const SessionControl2 unnamed = std::move(**(*sessions.get_session(1))->query_control2());

  fire_session_state_changed("s-call", kAudioSessionStateInactive);
  EXPECT_EQ(call.get_state(), kAudioSessionStateInactive);
  EXPECT_EQ(unnamed.get_state(), kAudioSessionStateInactive);

  fire_device_removed("spk");
  EXPECT_EQ(call.get_state(), kAudioSessionStateExpired);
  EXPECT_EQ(unnamed.get_state(), kAudioSessionStateExpired);
  EXPECT_EQ(call.get_process_id(), 10u);  // the rest still answers
  EXPECT_EQ(sessions_of(manager(u"usb")), (std::vector<std::string>{"12:s-usb:1"}));
}

// The session objects are made on the test thread in the multithreaded apartment. Another
// multithreaded thread gets real answers, a single-threaded one gets kRpcEWrongThread, and a
// thread with no apartment gets kCoENotInitialized. The same order holds for both the control and
// the manager.
TEST_F(SimAudioSessionsTest, SessionObjectsServeEveryThreadOfTheMultithreadedApartment) {
  const SessionManager speakers = manager(u"spk");
  const SessionControl control = std::move(**(*speakers.get_session_enumerator())->get_session(0));
  struct Case {
    Apartment apartment;
    HResult expected;
  };
  for (const Case& c :
       {Case{Apartment::Multithreaded, kSOk}, Case{Apartment::SingleThreaded, kRpcEWrongThread},
        Case{Apartment::None, kCoENotInitialized}}) {
    on_thread(c.apartment, [&] {
      const auto control2 = control.query_control2();
      const auto sessions = speakers.get_session_enumerator();
      if (c.expected.succeeded()) {
        EXPECT_EQ((*control2)->get_process_id(), 10u);
        EXPECT_EQ((*sessions)->get_count(), 2);
      } else {
        EXPECT_EQ(control2.error(), c.expected);
        EXPECT_EQ(sessions.error(), c.expected);
      }
    });
  }
}

// Three callback objects are made from one recorder. Undoing before registering gives kENotFound
// for the endpoint and events kinds but kEInvalidArg for session notifications. The events
// callback then registers on two sessions.
TEST_F(SimAudioSessionsTest, RegistrationsAreRecordedAndHoldTheirCallbacks) {
  auto recorder = std::make_shared<Recorder>();
  const SessionManager speakers = manager(u"spk");
  const SessionControl2 call =
      std::move(**(*(*speakers.get_session_enumerator())->get_session(0))->query_control2());
  const SessionControl2 unnamed =
      std::move(**(*(*speakers.get_session_enumerator())->get_session(1))->query_control2());
  {
    const EndpointCallback endpoints = make_endpoint_callback(recorder);
    const SessionNotificationCallback created = make_session_notification_callback(recorder);
    const SessionEventsCallback events = make_session_events_callback(recorder);
    EXPECT_EQ(live_callback_objects(), 3);

    // Nothing registered yet: nothing to undo.
    EXPECT_EQ(unregister_endpoint_notification_callback(enumerator_, endpoints), kENotFound);
    EXPECT_EQ(speakers.unregister_session_notification(created), kEInvalidArg);
    EXPECT_EQ(call.unregister_audio_session_notification(events), kENotFound);

    EXPECT_EQ(register_endpoint_notification_callback(enumerator_, endpoints), kSOk);
    EXPECT_EQ(speakers.register_session_notification(created), kSOk);
    EXPECT_EQ(call.register_audio_session_notification(events), kSOk);
    EXPECT_EQ(unnamed.register_audio_session_notification(events), kSOk);
    // Registered on another session or endpoint: not found there.
    EXPECT_EQ(manager(u"usb").unregister_session_notification(created), kEInvalidArg);
    EXPECT_EQ(unnamed.unregister_audio_session_notification(make_session_events_callback(recorder)),
              kENotFound);
  }
  // The handles are gone; the registrations keep the objects alive.
  EXPECT_EQ(live_callback_objects(), 3);
  // The unnamed session is recorded with an empty name after "+events ". The temporary fourth
  // callback from the scope is already gone, so the count is back to the three that are
  // registered.
  EXPECT_EQ(recorded_registrations(),
            (std::vector<std::string>{"+endpoint", "+sessions spk", "+events s-call", "+events "}));
}

// Each handle is held in an optional so the test can drop it and see whether anything else still
// holds the object.
TEST_F(SimAudioSessionsTest, UnregisteringReleasesThePlatformsReference) {
  auto recorder = std::make_shared<Recorder>();
  const SessionManager speakers = manager(u"spk");
  const SessionControl2 call =
      std::move(**(*(*speakers.get_session_enumerator())->get_session(0))->query_control2());
  auto endpoints = std::make_optional(make_endpoint_callback(recorder));
  auto created = std::make_optional(make_session_notification_callback(recorder));
  auto events = std::make_optional(make_session_events_callback(recorder));
  ASSERT_EQ(register_endpoint_notification_callback(enumerator_, *endpoints), kSOk);
  ASSERT_EQ(speakers.register_session_notification(*created), kSOk);
  ASSERT_EQ(call.register_audio_session_notification(*events), kSOk);
  // Clears the records so only the removals below are compared.
  clear_recorded_registrations();

  EXPECT_EQ(unregister_endpoint_notification_callback(enumerator_, *endpoints), kSOk);
  // A second manager of spk removes the registration made through `speakers`, so registrations
  // belong to the endpoint rather than to a manager object.
  EXPECT_EQ(manager(u"spk").unregister_session_notification(*created), kSOk);
  EXPECT_EQ(call.unregister_audio_session_notification(*events), kSOk);
  // A second removal of the same endpoint callback finds nothing.
  EXPECT_EQ(unregister_endpoint_notification_callback(enumerator_, *endpoints), kENotFound);
  EXPECT_EQ(recorded_registrations(),
            (std::vector<std::string>{"-endpoint", "-sessions spk", "-events s-call"}));
  endpoints.reset();
  created.reset();
  events.reset();
  // With the handles dropped, no callback object is left alive, so unregistering released every
  // reference the platform held.
  EXPECT_EQ(live_callback_objects(), 0);

  // Nothing is called any more.
  fire_device_added(endpoint("new", DataFlow::Render));
  fire_session_created(SimSession{.instance_id = "s-new", .pid = 13, .endpoint_id = "spk"});
  fire_session_state_changed("s-call", kAudioSessionStateInactive);
  EXPECT_TRUE(recorder->calls().empty());
}

// Five changes are fired in a row. The recorder sees them in that order, each on a thread other
// than the test thread; the render flow prints as 0 and the unplugged state as 8.
TEST_F(SimAudioSessionsTest, EndpointChangesReachTheCallbacksOnAnotherThread) {
  auto recorder = std::make_shared<Recorder>();
  const EndpointCallback callback = make_endpoint_callback(recorder);
  ASSERT_EQ(register_endpoint_notification_callback(enumerator_, callback), kSOk);

  fire_device_added(endpoint("new", DataFlow::Capture));
  fire_device_state_changed("usb", kDeviceStateUnplugged);
  fire_default_changed(DataFlow::Render, 2, "usb");
  fire_default_changed(DataFlow::Render, 0, "hdmi");
  fire_device_removed("spk");
  EXPECT_EQ(recorder->calls(),
            (std::vector<std::string>{"added new", "state usb 8", "default 0 2 usb",
                                      "default 0 0 hdmi", "removed spk"}));
  for (const std::thread::id thread : recorder->threads()) {
    EXPECT_NE(thread, std::this_thread::get_id());
  }

  // The world changed with them.
  EXPECT_EQ(utf8(*enumerator_.get_device(u"new").value()->get_id()), "new");
  EXPECT_EQ(enumerator_.get_device(u"spk").error(), kENotFound);
  // "usb" is unplugged now, so it is no default, and the console default moved to the
  // disabled "hdmi": no active default for either role.
  EXPECT_EQ(
      enumerator_.get_default_audio_endpoint(DataFlow::Render, DeviceRole::Communications).error(),
      kENotFound);
  EXPECT_EQ(
      enumerator_.get_default_audio_endpoint(DataFlow::Render, DeviceRole::Multimedia).error(),
      kENotFound);
  // Making usb active again makes it the communications default once more, because its default
  // flag stayed set while it was unplugged.
  fire_device_state_changed("usb", kDeviceStateActive);
  EXPECT_EQ(
      utf8(*(*enumerator_.get_default_audio_endpoint(DataFlow::Render, DeviceRole::Communications))
                ->get_id()),
      "usb");
  // Unregisters before the fixture goes away, so the registration does not outlive the test.
  ASSERT_EQ(unregister_endpoint_notification_callback(enumerator_, callback), kSOk);
}

// The same notification callback is registered through two managers of spk, and the events
// callback on s-call only. The session on usb and the state change of s-usb produce no calls. The
// new spk session produces one "created" for each registration.
TEST_F(SimAudioSessionsTest, SessionChangesReachTheCallbacksOfTheirEndpointAndSession) {
  auto recorder = std::make_shared<Recorder>();
  const SessionNotificationCallback created = make_session_notification_callback(recorder);
  const SessionEventsCallback events = make_session_events_callback(recorder);
  const SessionManager speakers = manager(u"spk");
  const SessionControl2 call =
      std::move(**(*(*speakers.get_session_enumerator())->get_session(0))->query_control2());
  ASSERT_EQ(speakers.register_session_notification(created), kSOk);
  ASSERT_EQ(manager(u"spk").register_session_notification(created), kSOk);  // a second manager
  ASSERT_EQ(call.register_audio_session_notification(events), kSOk);

  fire_session_created(SimSession{.instance_id = "s-usb2", .pid = 14, .endpoint_id = "usb"});
  fire_session_created(SimSession{.instance_id = "s-new", .pid = 13, .endpoint_id = "spk"});
  fire_session_state_changed("s-usb", kAudioSessionStateInactive);
  fire_session_state_changed("s-call", kAudioSessionStateInactive);
  fire_session_disconnected("s-call", 1);
  EXPECT_EQ(recorder->calls(),
            (std::vector<std::string>{"created", "created", "session state 0", "disconnected 1"}));
  for (const std::thread::id thread : recorder->threads()) {
    EXPECT_NE(thread, std::this_thread::get_id());
  }

  // Each callback got a control of its own, usable on this thread of the apartment.
  auto sessions = recorder->take_sessions();
  // One control for each of the two registrations, each separately usable here, both for pid 13
  // and active.
  ASSERT_EQ(sessions.size(), 2u);
  for (const auto& session : sessions) {
    ASSERT_TRUE(session.has_value());
    const auto control = std::move(**session->query_control2());
    EXPECT_EQ(control.get_process_id(), 13u);
    EXPECT_EQ(control.get_state(), kAudioSessionStateActive);
  }
  EXPECT_EQ(call.get_state(), kAudioSessionStateInactive);

  // Two removals through the same manager both succeed, one for each of the two registrations on
  // spk.
  EXPECT_EQ(speakers.unregister_session_notification(created), kSOk);
  EXPECT_EQ(speakers.unregister_session_notification(created), kSOk);
  EXPECT_EQ(call.unregister_audio_session_notification(events), kSOk);
}

// Each case runs one call through a helper that turns its outcome into an HResult. The call count
// must rise by exactly one per run. fail_next fails the very next run with the given code.
// fail_nth with 2 lets one run succeed and fails the second.
TEST_F(SimAudioSessionsTest, NewCallsCountAndFailOnDemand) {
  const SessionManager speakers = manager(u"spk");
  const SessionEnumerator sessions = std::move(**speakers.get_session_enumerator());
  struct Case {
    Call call;
    std::function<HResult()> run;  // the call's result, S_FALSE for success without interface
  };
  // Success maps to kSOk; the value itself is not checked.
  const auto result_of = [](const auto& outcome) {
    if (!outcome) return outcome.error();
    return kSOk;
  };
  // Success without an interface maps to kSFalse, so an injected success code can be told apart
  // from a real object.
  const auto interface_of = [](const auto& outcome) {
    if (!outcome) return outcome.error();
    return outcome->has_value() ? kSOk : kSFalse;
  };
  const Case cases[] = {
      {Call::EnumAudioEndpoints,
       [&] { return interface_of(enum_audio_endpoints(enumerator_, DataFlow::Render, 1)); }},
      {Call::ActivateSessionManager,
       [&] { return interface_of(activate_session_manager(device(u"spk"))); }},
      {Call::GetSessionEnumerator, [&] { return interface_of(speakers.get_session_enumerator()); }},
      {Call::GetSession, [&] { return interface_of(sessions.get_session(0)); }},
      {Call::SessionEnumeratorGetCount, [&] { return result_of(sessions.get_count()); }},
      {Call::SessionGetState,
       [&] { return result_of((*(*sessions.get_session(0))->query_control2())->get_state()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "call " << static_cast<int>(c.call));
    const std::uint32_t before = call_count(c.call);
    EXPECT_EQ(c.run(), kSOk);
    EXPECT_EQ(call_count(c.call), before + 1);
    fail_next(c.call, kAudclntEDeviceInvalidated.code);
    EXPECT_EQ(c.run(), kAudclntEDeviceInvalidated);
    fail_nth(c.call, 2, kEFail.code);
    EXPECT_EQ(c.run(), kSOk);
    EXPECT_EQ(c.run(), kEFail);
  }
  // An injected code of 0 is a success, so get_session yields no interface and the instance
  // identifier comes back as a null string.
  fail_next(Call::GetSession, 0);
  EXPECT_EQ(interface_of(sessions.get_session(0)), kSFalse);
  fail_next(Call::GetSessionInstanceIdentifier, 0);
  EXPECT_EQ((*(*sessions.get_session(0))->query_control2())->get_session_instance_identifier(),
            std::nullopt);
}

}  // namespace
}  // namespace zarn::platform::sim
