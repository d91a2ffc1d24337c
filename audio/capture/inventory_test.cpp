/*
 * Runs the inventory's self-contained calls against a simulated machine and audio world, an office
 * setup by default and an empty one in a subclass, and checks their lists, defaults, warnings and
 * COM balance. Faults are injected into single platform calls with fail_next and fail_nth to show
 * which failures fail a whole call and which only drop an endpoint or a session. Each fixture
 * snapshots the simulator's COM counters after setup, so expect_com_balanced sees only what the
 * calls themselves left behind.
 */
#include "audio/capture/inventory.hpp"

#include <gtest/gtest.h>

#include "audio/capture/com_scope.hpp"
#include "audio/capture/testing/sim_capture.hpp"
#include "core/testing/log_capture.hpp"
#include "platform/sim/core_audio.hpp"
#include "platform/sim/machine.hpp"

namespace zarn::audio {
namespace {

namespace sim = platform::sim;
using core::testing::LogCapture;
using platform::DataFlow;

// Render endpoints in enumeration order; their ids sort the other way round.
constexpr std::string_view kSpeakers = "{0.0.0.00000000}.{b-speakers}";
constexpr std::string_view kHeadset = "{0.0.0.00000000}.{a-headset}";
constexpr std::string_view kDeskMic = "{0.0.1.00000000}.{desk-mic}";
constexpr std::string_view kHeadsetMic = "{0.0.1.00000000}.{headset-mic}";

// Starts from the shared test microphone and overrides what the inventory reads: id, name, flow
// and both default flags; a nullopt name is an endpoint whose name cannot be read.
sim::SimEndpoint endpoint(std::string_view id, std::optional<std::string> name, DataFlow flow,
                          bool console, bool communications) {
  sim::SimEndpoint made = testing::microphone();
  made.id = std::string(id);
  made.name = std::move(name);
  made.flow = flow;
  made.default_console = console;
  made.default_communications = communications;
  return made;
}

// The session id comes from the pid, so each session in one world is distinct.
sim::SimSession session(std::uint32_t pid, std::string_view endpoint_id, std::uint32_t state) {
  return sim::SimSession{"session-" + std::to_string(pid), pid, std::string(endpoint_id), state};
}

constexpr std::uint32_t kActive = platform::kAudioSessionStateActive;
constexpr std::uint32_t kInactive = platform::kAudioSessionStateInactive;
constexpr std::uint32_t kExpired = platform::kAudioSessionStateExpired;

// Two capture endpoints with the console and communications defaults apart, two render
// endpoints, and sessions of every kind the inventory must sort or leave out.
sim::SimAudio office() {
  // Capture and render endpoints interleave here; each flow keeps its own order, desk mic before
  // headset mic, speakers before headset.
  sim::SimAudio audio;
  audio.endpoints = {
      endpoint(kDeskMic, "Desk Microphone", DataFlow::Capture, true, false),
      endpoint(kSpeakers, "Speakers", DataFlow::Render, true, false),
      endpoint(kHeadsetMic, "Headset Microphone", DataFlow::Capture, false, true),
      endpoint(kHeadset, std::nullopt, DataFlow::Render, false, true),
  };
  audio.sessions = {
      session(0, kSpeakers, kActive),      // system sounds: never listed
      session(100, kSpeakers, kInactive),  // the softphone, idle on the speakers
      session(101, kSpeakers, kExpired),   // never listed
      session(102, kSpeakers, kActive),    // its process has gone: no image path
      session(200, kHeadset, kActive),     // the softphone, playing on the headset
      session(201, kHeadset, kActive),
  };
  // Pid 0 has no entry and pid 102 no path to read; pid 200's forward slashes and capitals still
  // count as the softphone, as the lookup test shows.
  audio.processes = {
      sim::SimProcess{.pid = 100, .image_path = "C:\\Program Files\\Tamsel\\TamselSoftPhone.exe"},
      sim::SimProcess{.pid = 101, .image_path = "C:\\Windows\\expired.exe"},
      sim::SimProcess{.pid = 102, .image_path = std::nullopt},
      sim::SimProcess{.pid = 200, .image_path = "C:/Apps/SOFTPHONE.EXE"},
      sim::SimProcess{.pid = 201, .image_path = "C:\\Apps\\browser.exe"},
  };
  return audio;
}

// Builds an expected entry in the order pid, image path, endpoint id, endpoint name.
RenderSession record(std::uint32_t pid, std::string path, std::string_view endpoint_id,
                     std::string name) {
  return RenderSession{pid, std::move(path), std::string(endpoint_id), std::move(name)};
}

// Members are built in declaration order, so the machine and audio world are in place before the
// COM counters are read; the world defaults to office().
class InventoryTest : public ::testing::Test {
 protected:
  explicit InventoryTest(sim::SimAudio audio = office()) : audio_(std::move(audio)) {}

  void expect_com_balanced() const {
    EXPECT_EQ(sim::com_initializations_outstanding(), com_before_);
    EXPECT_EQ(sim::com_unbalanced_uninitializations(), unbalanced_before_);
  }

  sim::ScopedMachine machine_{sim::Machine{}};
  sim::ScopedAudio audio_;
  LogCapture logs_;
  const std::int64_t com_before_ = sim::com_initializations_outstanding();
  const std::int64_t unbalanced_before_ = sim::com_unbalanced_uninitializations();
};

TEST_F(InventoryTest, EndpointListsCarryEachDefaultFlagOnItsOwnEndpoint) {
  const auto capture = list_capture_endpoints();
  ASSERT_TRUE(capture.has_value()) << capture.error().full();
  // AudioEndpoint's flags come comms first, then console: the desk mic is only the console
  // default, the headset mic only the communications one.
  EXPECT_EQ(*capture, (std::vector<AudioEndpoint>{
                          {std::string(kDeskMic), "Desk Microphone", false, true},
                          {std::string(kHeadsetMic), "Headset Microphone", true, false},
                      }));

  const auto render = list_render_endpoints();
  ASSERT_TRUE(render.has_value()) << render.error().full();
  EXPECT_EQ(*render, (std::vector<AudioEndpoint>{
                         {std::string(kSpeakers), "Speakers", false, true},
                         {std::string(kHeadset), "", true, false},  // no readable name
                     }));

  const auto defaults = render_default_ids();
  ASSERT_TRUE(defaults.has_value()) << defaults.error().full();
  EXPECT_EQ(defaults->console, std::string(kSpeakers));
  EXPECT_EQ(defaults->communications, std::string(kHeadset));
  expect_com_balanced();
}

TEST_F(InventoryTest, RenderSessionsAreActiveFirstWithoutSystemOrExpiredSessions) {
  const auto sessions = list_render_sessions();
  ASSERT_TRUE(sessions.has_value()) << sessions.error().full();
  // Active sessions 102, 200 and 201 come in endpoint order, then the idle 100; pid 0 and the
  // expired 101 are dropped, and 102 keeps an empty image path since its process cannot be read.
  EXPECT_EQ(
      *sessions,
      (std::vector<RenderSession>{
          record(102, "", kSpeakers, "Speakers"),
          record(200, "C:/Apps/SOFTPHONE.EXE", kHeadset, ""),
          record(201, "C:\\Apps\\browser.exe", kHeadset, ""),
          record(100, "C:\\Program Files\\Tamsel\\TamselSoftPhone.exe", kSpeakers, "Speakers"),
      }));

  // Both endpoints carry an active session (the headset two): ascending, each once.
  const auto active = list_active_render_sessions();
  ASSERT_TRUE(active.has_value()) << active.error().full();
  // The headset comes first because its id sorts lower, though it is enumerated second.
  EXPECT_EQ(*active, (std::vector<std::string>{std::string(kHeadset), std::string(kSpeakers)}));

  // The active softphone session on the later endpoint wins over the idle one.
  const auto softphone = find_softphone_session(kSoftphoneImageNames);
  // Since the list puts active sessions first, the first match of the names is pid 200, not pid
  // 100.
  ASSERT_TRUE(softphone.has_value());
  EXPECT_EQ(softphone->pid, 200u);
  EXPECT_EQ(softphone->endpoint_id, kHeadset);
  // A run without faults logs nothing.
  EXPECT_TRUE(logs_.records().empty()) << logs_.all_text();
  expect_com_balanced();
}

TEST_F(InventoryTest, AnEndpointWhoseSessionsCannotBeListedIsLoggedAndSkipped) {
  struct Case {
    sim::Call call;
    std::uint32_t code;
    std::string_view error;
  };
  // The logged error names only the failing step, whatever the code; the cases with code 0 give
  // the same text.
  const Case cases[] = {
      {sim::Call::ActivateSessionManager, 0x80004005, "activate IAudioSessionManager2"},
      {sim::Call::ActivateSessionManager, 0, "activate IAudioSessionManager2"},
      {sim::Call::GetSessionEnumerator, 0x80004005, "GetSessionEnumerator"},
      {sim::Call::GetSessionEnumerator, 0, "GetSessionEnumerator"},
      {sim::Call::SessionEnumeratorGetCount, 0x80004005, "IAudioSessionEnumerator::GetCount"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.error) + " " + std::to_string(c.code));
    LogCapture logs;
    // With the speakers' listing failed, only the headset's two sessions remain, and the call as a
    // whole still succeeds.
    sim::fail_nth(c.call, 1, c.code);  // the speakers, the first render endpoint
    const auto sessions = list_render_sessions();
    ASSERT_TRUE(sessions.has_value()) << sessions.error().full();
    EXPECT_EQ(*sessions, (std::vector<RenderSession>{
                             record(200, "C:/Apps/SOFTPHONE.EXE", kHeadset, ""),
                             record(201, "C:\\Apps\\browser.exe", kHeadset, ""),
                         }));
    const auto records = logs.records();
    // The skipped endpoint gives exactly one warning, naming it and the step.
    ASSERT_EQ(records.size(), 1u) << logs.all_text();
    EXPECT_EQ(records[0].level, core::log::Level::Warn);
    EXPECT_EQ(records[0].target, "tavrel_audio::windows::sessions");
    EXPECT_EQ(records[0].text(), "session enumeration failed endpoint=" + std::string(kSpeakers) +
                                     " error=" + std::string(c.error));
  }
  expect_com_balanced();
}

TEST_F(InventoryTest, ASessionThatCannotBeReadIsLeftOutQuietly) {
  // Each fault hits the first listed session of the speakers (pid 0 comes first and is
  // read, so the second call of each is pid 100's).
  for (const sim::Call call : {sim::Call::GetSession, sim::Call::QueryControl2,
                               sim::Call::SessionGetState, sim::Call::SessionGetProcessId}) {
    SCOPED_TRACE(static_cast<int>(call));
    LogCapture logs;
    sim::fail_nth(call, 2, 0x80004005);
    const auto sessions = list_render_sessions();
    ASSERT_TRUE(sessions.has_value()) << sessions.error().full();
    std::vector<std::uint32_t> pids;
    for (const auto& s : *sessions) pids.push_back(s.pid);
    // Only pid 100 is lost; unlike a failed endpoint, a failed session leaves no warning.
    EXPECT_EQ(pids, (std::vector<std::uint32_t>{102, 200, 201}));
    EXPECT_TRUE(logs.records().empty()) << logs.all_text();
  }
  // A session control handed out without an interface is left out the same way.
  sim::fail_nth(sim::Call::GetSession, 2, 0);
  // Pids 102, 200 and 201 remain, as above.
  EXPECT_EQ(list_render_sessions()->size(), 3u);
}

TEST_F(InventoryTest, FailuresOfTheEndpointListFailTheWholeCall) {
  struct Case {
    sim::Call call;
    std::uint32_t code;
    std::string_view error;
  };
  // Unlike the logged session errors, these texts carry the system message and code when the fault
  // has a nonzero code, and only the step's name for 0.
  const Case cases[] = {
      {sim::Call::CreateDeviceEnumerator, 0x80040154,
       "create IMMDeviceEnumerator: Class not registered (0x80040154)"},
      {sim::Call::CreateDeviceEnumerator, 0, "create IMMDeviceEnumerator"},
      {sim::Call::GetDefaultAudioEndpoint, 0x80004005,
       "GetDefaultAudioEndpoint: Unspecified error (0x80004005)"},
      {sim::Call::GetDefaultAudioEndpoint, 0, "GetDefaultAudioEndpoint"},
      {sim::Call::DeviceGetId, 0x80004005, "IMMDevice::GetId: Unspecified error (0x80004005)"},
      {sim::Call::EnumAudioEndpoints, 0x80004005,
       "EnumAudioEndpoints: Unspecified error (0x80004005)"},
      {sim::Call::EnumAudioEndpoints, 0, "EnumAudioEndpoints"},
      {sim::Call::CollectionGetCount, 0x80004005,
       "IMMDeviceCollection::GetCount: Unspecified error (0x80004005)"},
      {sim::Call::CollectionItem, 0x80004005,
       "IMMDeviceCollection::Item: Unspecified error (0x80004005)"},
      {sim::Call::CollectionItem, 0, "IMMDeviceCollection::Item"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Each fault hits the next call of its kind, so every case fails a different step of
    // list_capture_endpoints; a failing default lookup that is not a not-found, or a failing id
    // read, fails the list too.
    sim::fail_next(c.call, c.code);
    const auto capture = list_capture_endpoints();
    ASSERT_FALSE(capture.has_value());
    EXPECT_EQ(capture.error().full(), c.error);
  }
  // The session calls fail as a whole only on the endpoint list.
  sim::fail_next(sim::Call::CollectionItem, 0x80004005);
  const auto sessions = list_render_sessions();
  ASSERT_FALSE(sessions.has_value());
  EXPECT_EQ(sessions.error().full(), "IMMDeviceCollection::Item: Unspecified error (0x80004005)");
  // list_active_render_sessions passes the endpoint-list failure on with the same text.
  sim::fail_next(sim::Call::EnumAudioEndpoints, 0x80004005);
  EXPECT_EQ(list_active_render_sessions().error().full(),
            "EnumAudioEndpoints: Unspecified error (0x80004005)");
  expect_com_balanced();
}

TEST_F(InventoryTest, ADefaultThatIsNotFoundIsNoDefault) {
  sim::fail_next(sim::Call::GetDefaultAudioEndpoint, 0x80070490);  // communications
  // The test treats this code as a default that is not found: the communications flag is dropped
  // and the list still succeeds.
  const auto capture = list_capture_endpoints();
  ASSERT_TRUE(capture.has_value()) << capture.error().full();
  ASSERT_EQ(capture->size(), 2u);
  EXPECT_TRUE((*capture)[0].is_default_console);
  // The headset mic, normally the communications default, now has no flag.
  EXPECT_FALSE((*capture)[1].is_default_comms);
}

TEST_F(InventoryTest, SoftphoneLookupFailureIsLoggedAndAnswersNone) {
  sim::fail_next(sim::Call::EnumAudioEndpoints, 0x80004005);
  EXPECT_EQ(find_softphone_session(kSoftphoneImageNames), std::nullopt);
  const auto records = logs_.records();
  ASSERT_EQ(records.size(), 1u) << logs_.all_text();
  EXPECT_EQ(records[0].level, core::log::Level::Warn);
  EXPECT_EQ(records[0].target, "tavrel_audio::windows::sessions");
  // The warning's error carries only the step name, and the lookup answers none.
  EXPECT_EQ(records[0].text(), "render session enumeration failed error=EnumAudioEndpoints");
}

TEST_F(InventoryTest, EveryCallJoinsComItselfAndLeavesTheThreadAsItFoundIt) {
  // A failure to join fails each call with the code.
  const auto calls = [] {
    std::vector<std::string> errors;
    const auto note = [&errors](const auto& result) {
      errors.push_back(result ? std::string("ok") : result.error().full());
    };
    note(list_capture_endpoints());
    note(list_render_endpoints());
    note(render_default_ids());
    note(list_render_sessions());
    note(list_active_render_sessions());
    return errors;
  };
  // The fault is armed for five CoInitializeEx calls, one for each call that `calls` makes, and
  // each error carries the code.
  sim::fail_next(sim::Call::CoInitializeEx, 0x8000FFFF, 5);
  EXPECT_EQ(calls(), std::vector<std::string>(5, "CoInitializeEx failed: 0x8000FFFF"));
  sim::fail_next(sim::Call::CoInitializeEx, 0x8000FFFF);
  EXPECT_EQ(find_softphone_session(kSoftphoneImageNames), std::nullopt);
  // find_softphone_session has no error to return, so the same failure shows up only in its
  // warning.
  EXPECT_EQ(logs_.records().at(0).text(),
            "render session enumeration failed error=CoInitializeEx failed: 0x8000FFFF");
  expect_com_balanced();

  // Another apartment is no failure, and it is not undone.
  {
    // Within a single-threaded apartment every call succeeds and the outstanding count is
    // unchanged, so the calls neither add an initialisation nor undo the apartment's.
    sim::ScopedSingleThreadedApartment sta;
    const auto outstanding = sim::com_initializations_outstanding();
    EXPECT_EQ(calls(), std::vector<std::string>(5, "ok"));
    EXPECT_TRUE(find_softphone_session(kSoftphoneImageNames).has_value());
    EXPECT_EQ(sim::com_initializations_outstanding(), outstanding);
    EXPECT_EQ(sim::com_unbalanced_uninitializations(), unbalanced_before_);
  }

  // A thread that has joined already keeps its own initialisation.
  {
    // Here the thread has joined the multithreaded apartment itself through ComScope, and the
    // calls leave its count as it was.
    auto apartment = ComScope::enter();
    ASSERT_TRUE(apartment.has_value());
    const auto outstanding = sim::com_initializations_outstanding();
    EXPECT_EQ(calls(), std::vector<std::string>(5, "ok"));
    EXPECT_EQ(sim::com_initializations_outstanding(), outstanding);
  }
  // After both scopes end the counters match the fixture's snapshot again.
  expect_com_balanced();
}

TEST(ProcessImagePathTest, KnownProcessesOnly) {
  sim::ScopedMachine machine{sim::Machine{}};
  sim::SimAudio audio;
  audio.processes = {sim::SimProcess{.pid = 7, .image_path = "C:\\Tools\\caf\xC3\xA9.exe"},
                     sim::SimProcess{.pid = 8, .image_path = std::nullopt}};
  sim::ScopedAudio world(std::move(audio));
  // Pid 7's UTF-8 path passes through unchanged; pid 8 has no path, pid 9 no entry, and pid 0 is
  // none whatever the table holds.
  EXPECT_EQ(process_image_path(7), "C:\\Tools\\caf\xC3\xA9.exe");
  EXPECT_EQ(process_image_path(8), std::nullopt);
  EXPECT_EQ(process_image_path(9), std::nullopt);
  EXPECT_EQ(process_image_path(0), std::nullopt);
}

// The same fixture over an empty world: no endpoints, sessions or processes.
class EmptyMachineTest : public InventoryTest {
 protected:
  EmptyMachineTest() : InventoryTest(sim::SimAudio{}) {}
};

TEST_F(EmptyMachineTest, NoEndpointsGiveEmptyListsAndNoDefaults) {
  const auto capture = list_capture_endpoints();
  ASSERT_TRUE(capture.has_value()) << capture.error().full();
  EXPECT_TRUE(capture->empty());
  const auto render = list_render_endpoints();
  ASSERT_TRUE(render.has_value()) << render.error().full();
  EXPECT_TRUE(render->empty());
  const auto defaults = render_default_ids();
  ASSERT_TRUE(defaults.has_value()) << defaults.error().full();
  EXPECT_EQ(defaults->console, std::nullopt);
  EXPECT_EQ(defaults->communications, std::nullopt);
  // With neither default and no endpoints, choose_default_render_endpoint also gives none.
  EXPECT_EQ(choose_default_render_endpoint(defaults->console, defaults->communications, {}),
            std::nullopt);
  // Empty lists are no failure, and the softphone lookup finds nothing without logging.
  EXPECT_EQ(list_render_sessions()->size(), 0u);
  EXPECT_EQ(list_active_render_sessions()->size(), 0u);
  EXPECT_EQ(find_softphone_session(kSoftphoneImageNames), std::nullopt);
  EXPECT_TRUE(logs_.records().empty()) << logs_.all_text();
  expect_com_balanced();
}

TEST_F(EmptyMachineTest, OnlyCaptureEndpointsGiveNoRenderDefault) {
  // A one-microphone world, declared here, is the one the calls below see; with no render endpoint
  // there is no render default.
  sim::ScopedAudio mic_only(sim::SimAudio{{testing::microphone()}});
  EXPECT_EQ(list_capture_endpoints()->size(), 1u);
  EXPECT_EQ(list_render_endpoints()->size(), 0u);
  const auto defaults = render_default_ids();
  ASSERT_TRUE(defaults.has_value()) << defaults.error().full();
  EXPECT_EQ(defaults->console, std::nullopt);
  EXPECT_EQ(defaults->communications, std::nullopt);
}

}  // namespace
}  // namespace zarn::audio
