#include "session/status.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "session/capture_end.hpp"
#include "session/testing/session_fixture.hpp"

namespace zarn::host {
namespace {

using std::chrono::milliseconds;
using testing::SessionHarness;

const core::Uuid kSessionId = *core::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");

// The status's "at" value, checked for its form and replaced by "AT".
std::string without_time(std::string body) {
  static const std::regex kAt(R"re("at":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")re");
  std::smatch match;
  EXPECT_TRUE(std::regex_search(body, match, kAt)) << body;
  if (match.empty()) return body;
  EXPECT_EQ(match[1].length(), 24);
  return std::regex_replace(body, kAt, R"("at":"AT")");
}

class StatusTest : public ::testing::Test {
 protected:
  StatusTest() : capture(h.begin_fake_capture()) { capture.session_id = kSessionId; }

  std::string status_seq(std::uint64_t seq) const {
    return R"("status_seq":)" + std::to_string(seq) + ",";
  }
  static bool has(const std::string& body, const std::string& text) {
    return body.find(text) != std::string::npos;
  }

  SessionHarness h;
  Capture& capture;
};

TEST_F(StatusTest, ExactBytesInKeyOrder) {
  ChannelStage& mic = capture.stage(SourceChannel::Mic);
  ChannelStage& system = capture.stage(SourceChannel::System);
  mic.level.push(std::vector<std::int16_t>(4000, 32767));
  system.description.name.clear();  // no name is an empty string, never null
  system.description.pid = 4242;
  h.clock.advance(milliseconds(500));

  publish_status(*h.session, kStateFromPhase);
  const std::vector<std::string> sent = h.sent();
  ASSERT_EQ(sent.size(), 1u);
  const std::string expected =
      R"({"incarnation":")" + h.incarnation() + R"(","type":"tavrel.status","capture":")" +
      capture.handle +
      R"(","session_id":"0f8fad5b-d9cb-469f-a165-70867728950e","generation":1,)"
      R"("version":"0.5.0","protocol":2,"state":"starting",)"
      R"("privacy":{"floor_revision":0,"ownership_fence":")" +
      capture.privacy.controller().proof_token() +
      R"(","status_seq":1,"state":"paused"},"barrier_pending":false,)"
      R"("mic":{"endpoint_id":"mic-1","name":"Fake","rms":1.0,"health":"ok"},)"
      R"("system":{"source":"process-loopback","endpoint_id":"spk-1","name":"","pid":4242,)"
      R"("rms":0.0,"health":"ok"},"rebound":false,"at":"AT"})";
  EXPECT_EQ(without_time(sent[0]), expected);
  EXPECT_EQ(h.tray.read(), TrayStatus::Reconnecting);
}

TEST_F(StatusTest, EveryStatusTakesTheNextSequenceAndPlainOnesReplaceEachOther) {
  publish_status(*h.session, kStateFromPhase);
  publish_status(*h.session, kStateFromPhase);
  std::vector<std::string> sent = h.sent();
  ASSERT_EQ(sent.size(), 1u);  // the older one was still queued
  EXPECT_TRUE(has(sent[0], status_seq(2)));

  publish_status(*h.session, kStateFromPhase,
                 "Mic a → b (Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl)");
  publish_status(*h.session, kStateFromPhase);
  sent = h.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(has(sent[0], status_seq(3)));
  EXPECT_TRUE(has(sent[0], R"j("detail":"Mic a → b (Bearer [redacted])"})j"));
  EXPECT_TRUE(has(sent[1], status_seq(4)));
  EXPECT_FALSE(has(sent[1], "detail"));
  // A resume may quote any of them.
  EXPECT_EQ(capture.privacy.controller().status_seq(), 4u);
}

TEST_F(StatusTest, ReboundIsReportedOnceAndNeverCoalesced) {
  capture.rebound = true;
  publish_status(*h.session, kStateFromPhase);
  publish_status(*h.session, kStateFromPhase);
  const std::vector<std::string> sent = h.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(has(sent[0], R"("rebound":true)"));
  EXPECT_TRUE(has(sent[1], R"("rebound":false)"));
  EXPECT_FALSE(capture.rebound);
}

struct StateCase {
  const char* name;
  CapturePhase::Kind phase;
  bool released;
  StatusState given;
  std::string state;
  TrayStatus tray;
};

class StatusStateTest : public StatusTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(StatusStateTest, StateAndTrayFollowThePhaseOrTheGivenState) {
  const StateCase& c = GetParam();
  capture.phase = CapturePhase::of(c.phase);
  if (c.released) testing::release(capture);
  publish_status(*h.session, c.given);
  const std::vector<std::string> sent = h.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(has(sent[0], R"(,"state":")" + c.state + R"(","privacy")")) << sent[0];
  EXPECT_TRUE(has(sent[0], c.released ? R"("state":"released"})" : R"("state":"paused"})"));
  EXPECT_EQ(h.tray.read(), c.tray);
}

using Kind = CapturePhase::Kind;
INSTANTIATE_TEST_SUITE_P(
    States, StatusStateTest,
    ::testing::Values(StateCase{"Starting", Kind::Starting, false, kStateFromPhase, "starting",
                                TrayStatus::Reconnecting},
                      StateCase{"AwaitingToken", Kind::AwaitingToken, false, kStateFromPhase,
                                "starting", TrayStatus::Reconnecting},
                      StateCase{"Admitted", Kind::Admitted, false, kStateFromPhase, "admitted",
                                TrayStatus::Reconnecting},
                      StateCase{"StreamingPaused", Kind::Streaming, false, kStateFromPhase,
                                "paused", TrayStatus::PausedByTamsel},
                      StateCase{"StreamingReleased", Kind::Streaming, true, kStateFromPhase,
                                "streaming", TrayStatus::Capturing},
                      StateCase{"Stopping", Kind::Stopping, false, kStateFromPhase, "stopping",
                                TrayStatus::Stopped},
                      StateCase{"GivenStopped", Kind::Streaming, true, CaptureState::Stopped,
                                "stopped", TrayStatus::Stopped},
                      StateCase{"GivenError", Kind::Admitted, false, CaptureState::Error, "error",
                                TrayStatus::Stopped}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(StatusTest, APendingPauseBarrierIsReported) {
  h.session->pending_pause.emplace();
  publish_status(*h.session, kStateFromPhase);
  EXPECT_TRUE(has(h.sent().at(0), R"("barrier_pending":true)"));
}

TEST_F(StatusTest, NothingIsPublishedWithoutACaptureAndTheTrayKeepsStopped) {
  publish_status(*h.session, CaptureState::Stopped);
  end_capture(*h.session);
  h.sent();
  publish_status(*h.session, kStateFromPhase, "dropped");
  EXPECT_TRUE(h.sent().empty());
  EXPECT_EQ(h.tray.read(), TrayStatus::Stopped);

  SessionHarness idle;
  publish_status(*idle.session, kStateFromPhase);
  EXPECT_TRUE(idle.sent().empty());
  EXPECT_EQ(idle.tray.read(), TrayStatus::Idle);
}

struct HealthCase {
  const char* name;
  int silent_ms;        // since this channel's last chunk
  int other_silent_ms;  // since the other channel's last chunk
  bool lost;
  bool other_lost;
  bool no_softphone;
  SourceHealth expected;
};

class ChannelHealthTest : public ::testing::TestWithParam<HealthCase> {};

TEST_P(ChannelHealthTest, SilentOnlyWhileTheOtherChannelDelivers) {
  const HealthCase& c = GetParam();
  const runtime::Instant now = runtime::ManualClock::kDefaultStart + std::chrono::seconds(60);
  ChannelStage stage;
  ChannelStage other;
  stage.last_audio_at = now - milliseconds(c.silent_ms);
  other.last_audio_at = now - milliseconds(c.other_silent_ms);
  stage.source_lost = c.lost;
  other.source_lost = c.other_lost;
  stage.no_softphone = c.no_softphone;
  EXPECT_EQ(channel_health(stage, other, now), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Channels, ChannelHealthTest,
    ::testing::Values(
        HealthCase{"BothDelivering", 100, 100, false, false, false, SourceHealth::Ok},
        HealthCase{"SilentWhileTheOtherDelivers", 2000, 1999, false, false, false,
                   SourceHealth::NoPackets},
        HealthCase{"AlmostSilent", 1999, 100, false, false, false, SourceHealth::Ok},
        HealthCase{"BothSilent", 3000, 3000, false, false, false, SourceHealth::Ok},
        HealthCase{"TheOtherLost", 3000, 100, false, true, false, SourceHealth::Ok},
        HealthCase{"Lost", 100, 100, true, false, true, SourceHealth::DeviceInvalidated},
        HealthCase{"NoSoftphone", 3000, 100, false, false, true, SourceHealth::NoSoftphone}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(StatusTest, CallAudioSilentWhileTheMicDeliversReadsNoPackets) {
  capture.stage(SourceChannel::Mic).last_audio_at = h.clock.now() + milliseconds(2500);
  h.clock.advance(milliseconds(3000));
  publish_status(*h.session, kStateFromPhase);
  const std::string body = h.sent().at(0);
  EXPECT_TRUE(has(body, R"("rms":0.0,"health":"ok"},"system")")) << body;
  EXPECT_TRUE(has(body, R"("health":"no-packets"},"rebound")")) << body;
}

}  // namespace
}  // namespace zarn::host
