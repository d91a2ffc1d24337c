/*
 * Tests how a page's tavrel.start is refused, kept pending, and then turned into a capture or a
 * refusal. Each test drives the harness session through `handle_page_command` and runs the queued
 * jobs itself: `executor.run_all` runs the device-open job, and `run_pass` hands its outcome to
 * the loop. The tests then check what the page was sent, the session's fields, the fake sources'
 * counters and the log. Refusals and failures are table-driven, so one body checks every case for
 * no new job, the right pending start and a log that never holds the token.
 */
#include "session/capture_start.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "core/testing/log_capture.hpp"
#include "session/background_work.hpp"
#include "session/capture_end.hpp"
#include "session/drain.hpp"
#include "session/intake.hpp"
#include "session/source_setup.hpp"
#include "session/testing/fake_setup_sources.hpp"
#include "session/testing/session_fixture.hpp"

namespace zarn::host {
namespace {

using namespace std::chrono_literals;
using testing::refusal;

// Compared with the capture's `session_id.to_string()` and with the session field of the "capture
// started" log line.
constexpr std::string_view kSessionId = "6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

class CaptureStartTest : public ::testing::Test {
 protected:
  // Every test starts from a session that has the fake sources and an accepted hello, so the gated
  // page commands reach the start handling.
  void SetUp() override {
    h.session->sources = sources.copy();
    h.accept_hello();
  }

  // Only the mic device id is sent, so a pending start keeps no System device id. `paused`
  // defaults to true because an unpaused start is refused as stale-floor.
  void start(std::string_view request_id, std::string_view api_host = "api.tavrel.example",
             bool paused = true) {
    handle_page_command(
        *h.session,
        h.gated(std::string(R"("type":"tavrel.start","request_id":")") + std::string(request_id) +
                R"(","session_id":")" + std::string(kSessionId) +
                R"(","token":"sekrit","api_host":")" + std::string(api_host) +
                R"(","mic_device_id":"mic-9","paused":)" + (paused ? "true" : "false")));
  }

  // Runs the device-open job and hands its outcome to the loop.
  void open_devices() {
    // The fake executor runs only when asked, so the device-open job's outcome reaches the session
    // only after this call and `run_pass`.
    h.executor.run_all();
    h.run_pass();
  }

  testing::SessionHarness h;
  testing::FakeSetupSources sources;
};

// What exists before the second start: a capture, a first start still opening devices, or a
// privacy drain.
enum class Before { Nothing, Capture, PendingStart, Drain };

struct RefusalCase {
  const char* name;
  Before before;
  std::string api_host;
  bool paused;
  ErrorCode code;
  std::string detail;
};

class StartRefusalTest : public CaptureStartTest,
                         public ::testing::WithParamInterface<RefusalCase> {};

// Whatever exists before, a refused start sends exactly one refusal, spawns no job and leaves any
// earlier pending start in place.
TEST_P(StartRefusalTest, RefusesWithoutTouchingWhatExists) {
  const RefusalCase& c = GetParam();
  switch (c.before) {
    case Before::Nothing:
      break;
    case Before::Capture:
      h.begin_fake_capture();
      break;
    case Before::PendingStart:
      start("first");
      break;
    case Before::Drain:
      arm_drain(*h.session);
      break;
  }
  const std::size_t jobs = h.executor.spawned();
  core::testing::LogCapture logs;
  start("s2", c.api_host, c.paused);
  EXPECT_EQ(h.sent(), (std::vector<std::string>{h.json(refusal("s2", c.code, c.detail))}));
  EXPECT_EQ(h.executor.spawned(), jobs);
  if (c.before == Before::PendingStart) {
    ASSERT_TRUE(h.session->pending_start);
    EXPECT_EQ(h.session->pending_start->request_id, "first");
  } else {
    EXPECT_FALSE(h.session->pending_start);
  }
  // Only the allowlist refusal is logged, with the host quoted; the other refusals log nothing
  // under this message.
  const auto warned = logs.find("start refused: api_host not in allowlist");
  if (c.code == ErrorCode::ApiHostNotAllowed) {
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].text(),
              "start refused: api_host not in allowlist api_host=\"" + c.api_host + "\"");
  } else {
    EXPECT_TRUE(warned.empty());
  }
  // The token must not appear in any log line, refused or not.
  EXPECT_EQ(logs.all_text().find("sekrit"), std::string::npos);
}

// The cases fix the order of the checks. The paused check comes first, so an unpaused start is
// stale-floor even while a capture exists. Busy comes before the allowlist, so a drain with
// "evil.example" gives busy, not api-host-not-allowed.
INSTANTIATE_TEST_SUITE_P(
    Starts, StartRefusalTest,
    ::testing::Values(
        RefusalCase{"LegacyStart", Before::Nothing, "api.tavrel.example", false,
                    ErrorCode::StaleFloor, "legacy starts must be paused"},
        RefusalCase{"LegacyStartWhileACaptureExists", Before::Capture, "api.tavrel.example", false,
                    ErrorCode::StaleFloor, "legacy starts must be paused"},
        RefusalCase{"LegacyStartWhileAStartIsPending", Before::PendingStart, "api.tavrel.example",
                    false, ErrorCode::StaleFloor, "legacy starts must be paused"},
        RefusalCase{"HostOutsideTheAllowlist", Before::Nothing, "evil.example", true,
                    ErrorCode::ApiHostNotAllowed, "api_host not in allowlist"},
        RefusalCase{"BusyWhileACaptureExists", Before::Capture, "api.tavrel.example", true,
                    ErrorCode::Busy, "a capture already exists"},
        RefusalCase{"BusyWhileTheDevicesOpen", Before::PendingStart, "api.tavrel.example", true,
                    ErrorCode::Busy, "a capture already exists"},
        RefusalCase{"BusyWhileADrainIsPending", Before::Drain, "evil.example", true,
                    ErrorCode::Busy, "a capture already exists"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// Until the job reports, the page gets no ack. The start and its token are kept, the fake sources
// are reset once, the tray shows Reconnecting and the hello presence reports busy.
TEST_F(CaptureStartTest, NothingIsAnsweredWhileTheDevicesOpen) {
  start("s1");
  EXPECT_TRUE(h.sent().empty());
  ASSERT_TRUE(h.session->pending_start);
  EXPECT_EQ(h.session->pending_start->token, "sekrit");
  EXPECT_EQ(h.session->pending_start->device_ids[SourceChannel::Mic], "mic-9");
  EXPECT_FALSE(h.session->pending_start->device_ids[SourceChannel::System]);
  EXPECT_TRUE(h.session->device_open_job);
  EXPECT_EQ(sources.resets, 1);
  EXPECT_EQ(h.tray.read(), TrayStatus::Reconnecting);
  EXPECT_TRUE(hello_presence(*h.session).busy);
}

// A good start sends exactly two messages: the ack, then the first status.
TEST_F(CaptureStartTest, AGoodStartIsAcknowledgedOnceWithTheCaptureAndItsPrivacy) {
  core::testing::LogCapture logs;
  start("s1");
  const runtime::Instant opened_at = h.clock.now();
  open_devices();
  ASSERT_TRUE(h.session->capture);
  const Capture& capture = *h.session->capture;
  // The capture handle is a lowercase version-4 UUID: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(capture.handle,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}")));
  // The ack's ownership_fence must equal the proof token of the new capture's privacy controller.
  const std::string fence = capture.privacy.controller().proof_token();
  const std::vector<std::string> sent = h.sent();
  ASSERT_FALSE(sent.empty());
  // The ack carries generation 1, floor_revision 0, status_seq 0 and the paused state, so the page
  // learns the capture's initial privacy.
  EXPECT_EQ(sent[0], R"({"incarnation":")" + h.incarnation() +
                         R"(","type":"tavrel.ack","request_id":"s1","ok":true,"capture":")" +
                         capture.handle +
                         R"(","generation":1,"privacy":{"floor_revision":0,"ownership_fence":")" +
                         fence + R"(","status_seq":0,"state":"paused"}})");
  // Then the first status.
  ASSERT_EQ(sent.size(), 2u);
  // Position 0 proves the status starts with the incarnation, the type and the capture handle, in
  // that order.
  EXPECT_EQ(sent[1].find(R"({"incarnation":")" + h.incarnation() +
                         R"(","type":"tavrel.status","capture":")" + capture.handle + "\""),
            0u)
      << sent[1];
  EXPECT_NE(sent[1].find(R"("state":"starting")"), std::string::npos) << sent[1];
  // The first status is numbered 1, one past the ack's status_seq of 0.
  EXPECT_NE(sent[1].find(R"("status_seq":1,)"), std::string::npos) << sent[1];
  EXPECT_EQ(sources.mic_requests, (std::vector<std::optional<std::string>>{"mic-9"}));
  EXPECT_FALSE(h.session->pending_start);
  EXPECT_FALSE(h.session->device_open_job);
  EXPECT_TRUE(capture.phase.is(CapturePhase::Kind::Starting));
  EXPECT_TRUE(capture.privacy.paused());
  EXPECT_EQ(capture.privacy.generation(), 1u);
  EXPECT_EQ(capture.session_id.to_string(), kSessionId);
  EXPECT_EQ(capture.device_ids[SourceChannel::Mic], "mic-9");
  // The first capture tick is due after two 64 ms tick periods, so 128 ms after the devices
  // opened.
  EXPECT_EQ(capture.capture_tick.due(), opened_at + 128ms);
  ASSERT_TRUE(h.session->status_tick);
  EXPECT_EQ(h.session->status_tick->due(), opened_at + 1s);
  EXPECT_TRUE(h.session->source_events[SourceChannel::Mic]);
  EXPECT_TRUE(h.session->source_events[SourceChannel::System]);
  EXPECT_TRUE(h.session->routing);

  // The capture's socket is opened at once with the start's token, the handle and the API host.
  ASSERT_EQ(h.server->sockets.size(), 1u);
  const ConnectRequest& request = h.server->sockets[0].request;
  EXPECT_EQ(request.token, "sekrit");
  EXPECT_EQ(request.capture, capture.handle);
  EXPECT_EQ(request.endpoint.host, "api.tavrel.example");
  EXPECT_TRUE(h.session->socket_events);

  const auto started = logs.find("capture started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].level, core::log::Level::Info);
  EXPECT_EQ(started[0].text(),
            "capture started capture=" + capture.handle + " session=" + std::string(kSessionId));
  // With no learned playout delay there is no log line about starting with one.
  EXPECT_TRUE(logs.find("capture starts with the playout delay the last capture learned").empty());
  EXPECT_EQ(logs.all_text().find("sekrit"), std::string::npos);
}

// When the routing monitor fails, the capture still begins without a routing receiver, and the
// error is logged as the warning's first field.
TEST_F(CaptureStartTest, ARoutingMonitorThatCannotStartIsNoFailure) {
  sources.routing_error = core::Error("no notifications");
  core::testing::LogCapture logs;
  start("s1");
  open_devices();
  EXPECT_TRUE(h.session->capture);
  EXPECT_FALSE(h.session->routing);
  const auto warned = logs.find("routing notifications unavailable; relying on the 5 s reconcile");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].fields.at(0).second, "no notifications");
}

// A learned playout delay is carried into the new capture and logged in milliseconds: the stored
// 1600 is reported as playout_ms 100.
TEST_F(CaptureStartTest, ALaterCaptureStartsWithTheLearnedPlayoutDelay) {
  h.session->learned_playout_delay = 1600;
  core::testing::LogCapture logs;
  start("s1");
  open_devices();
  ASSERT_TRUE(h.session->capture);
  EXPECT_EQ(h.session->capture->playout_delay, 1600u);
  const auto logged = logs.find("capture starts with the playout delay the last capture learned");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].fields.at(0), (std::pair<std::string, std::string>{"playout_ms", "100"}));
}

// An error whose message, as the failure cases expect, reads "outer: root".
core::Error chained(std::string root, std::string outer) {
  core::Error error(std::move(root));
  error.add_context(std::move(outer));
  return error;
}

struct FailureCase {
  const char* name;
  std::optional<core::Error> mic_error;
  std::optional<core::Error> system_error;
  std::string mic_throw;
  ErrorCode code;
  std::string detail;
  int opened;  // sources the release must stop
};

class StartFailureTest : public CaptureStartTest,
                         public ::testing::WithParamInterface<FailureCase> {};

// A failed start sends one refusal and begins no capture or socket. It leaves a privacy drain due
// 1.5 s after the failure, with no requests waiting, and logs neither "capture started" nor
// "capture failed".
TEST_P(StartFailureTest, RefusesReleasesWhatOpenedAndHoldsOffTheNextStart) {
  const FailureCase& c = GetParam();
  sources.mic_error = c.mic_error;
  sources.system_error = c.system_error;
  sources.mic_throw = c.mic_throw;
  core::testing::LogCapture logs;
  start("s1");
  h.executor.run_all();
  // Taken after the job ran but before its outcome is handled, so the drain deadline is measured
  // from the handling pass.
  const runtime::Instant failed_at = h.clock.now();
  h.run_pass();
  EXPECT_EQ(h.sent(), (std::vector<std::string>{h.json(refusal("s1", c.code, c.detail))}));
  EXPECT_FALSE(h.session->capture);
  EXPECT_FALSE(h.session->pending_start);
  EXPECT_EQ(h.tray.read(), TrayStatus::Stopped);
  EXPECT_TRUE(h.server->sockets.empty());
  ASSERT_TRUE(h.session->drain);
  EXPECT_EQ(h.session->drain->deadline, failed_at + 1500ms);
  EXPECT_TRUE(h.session->drain->requests.empty());
  EXPECT_TRUE(logs.find("capture started").empty());
  EXPECT_TRUE(logs.find("capture failed").empty());

  // Until the release has drained, a new start is busy.
  start("s2");
  EXPECT_EQ(h.sent(), (std::vector<std::string>{
                          h.json(refusal("s2", ErrorCode::Busy, "a capture already exists"))}));
  // The release job is queued but has not run, so no source has been stopped yet while the second
  // start is refused as busy.
  EXPECT_EQ(*sources.stops, 0);
  h.executor.run_all();
  EXPECT_EQ(*sources.stops, c.opened);
  // Once the release stopped what opened, the drain deadline finds nothing left: it returns false,
  // clears the drain and sends nothing.
  EXPECT_FALSE(on_drain_deadline(*h.session));  // nothing is left: the drain ends quietly
  EXPECT_FALSE(h.session->drain);
  EXPECT_TRUE(h.sent().empty());
  // With the drain gone a new start is accepted again and becomes the pending start.
  start("s3");
  EXPECT_TRUE(h.session->pending_start);
}

// The microphone's error wins when both fail, and the redacted part of its message is shown as
// "[redacted]". A call-audio failure is NoSoftphone. A throwing job is MicOpen with "blocking job
// panicked:" before the message. `opened` counts the sources that did open and must be stopped.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, StartFailureTest,
    ::testing::Values(FailureCase{"BothSourcesFail",
                                  chained("device in use eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln",
                                          "opening the microphone"),
                                  core::Error("no loopback"), "", ErrorCode::MicOpen,
                                  "opening the microphone: device in use [redacted]", 0},
                      FailureCase{"CallAudioFails", std::nullopt,
                                  chained("activation failed", "opening the call audio"), "",
                                  ErrorCode::NoSoftphone,
                                  "opening the call audio: activation failed", 1},
                      FailureCase{"MicrophoneFails", core::Error("no microphone"), std::nullopt, "",
                                  ErrorCode::MicOpen, "no microphone", 1},
                      FailureCase{"JobDies", std::nullopt, std::nullopt, "boom", ErrorCode::MicOpen,
                                  "blocking job panicked: boom", 0}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The job is called directly. Cancelling as soon as the microphone opens makes it stop the
// microphone, report "source setup cancelled" and never try the call audio, so only one event
// sender exists.
TEST_F(CaptureStartTest, ACancelledDeviceOpenReleasesWhatItOpened) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  sources.on_mic_opened = [&] { cancel->store(true); };
  SetupOutcome outcome = device_open_job(sources, {}, *cancel);
  ASSERT_TRUE(outcome.failed);
  EXPECT_EQ(outcome.failed->code, ErrorCode::MicOpen);
  EXPECT_EQ(outcome.failed->detail, "source setup cancelled");
  EXPECT_EQ(*sources.stops, 1);
  EXPECT_EQ(sources.event_senders.size(), 1u);  // the call audio was never tried
}

// Ending during the device open clears the pending start and the job handle. It sets the job's
// cancel flag and keeps the job as abandoned.
TEST_F(CaptureStartTest, EndingWhileTheDevicesOpenAbandonsTheJob) {
  start("s1");
  ASSERT_TRUE(h.session->device_open_job);
  const CancelFlag cancel = h.session->device_open_job->cancel;
  end_capture(*h.session);
  EXPECT_FALSE(h.session->pending_start);
  EXPECT_FALSE(h.session->device_open_job);
  EXPECT_TRUE(cancel->load());
  ASSERT_EQ(h.session->abandoned.size(), 1u);
  // The deferred work becomes one background job that waits for the abandoned one.
  spawn_deferred_tasks(*h.session);  // a background job waits for the abandoned one
  EXPECT_EQ(h.session->background.size(), 1u);
  h.executor.run_all();
  // The cancel flag was set before the job ran, so no microphone was ever requested.
  EXPECT_TRUE(sources.mic_requests.empty());  // aborted before it ran
  spawn_deferred_tasks(*h.session);
  // Once the jobs have run, the next spawn pass finds the background work finished and drops it.
  EXPECT_TRUE(h.session->background.empty());
  EXPECT_TRUE(h.sent().empty());
}

}  // namespace
}  // namespace zarn::host
