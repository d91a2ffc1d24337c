#include "session/intake.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/testing/log_capture.hpp"
#include "session/testing/session_fixture.hpp"

namespace zarn::host {
namespace {

using testing::acceptance;
using testing::gated;
using testing::refusal;
using testing::SessionHarness;

Presence presence(bool busy) {
  Presence p;
  p.busy = busy;
  return p;
}

class SessionIntakeTest : public ::testing::Test {
 protected:
  void handle(std::string_view payload) { handle_page_command(*h.session, payload); }
  SessionHarness h;
};

struct UnparseableCase {
  const char* name;
  std::string payload;
  std::size_t line;
  std::size_t column;
};

class SessionUnparseableTest : public SessionIntakeTest,
                               public ::testing::WithParamInterface<UnparseableCase> {};

TEST_P(SessionUnparseableTest, LogsLineAndColumnAndSendsNothing) {
  core::testing::LogCapture logs;
  handle(GetParam().payload);
  EXPECT_TRUE(h.sent().empty());
  const auto warnings = logs.find("unparseable page command ignored");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, core::log::Level::Warn);
  EXPECT_EQ(warnings[0].target, "tavrel_host::session");
  EXPECT_EQ(warnings[0].text(),
            "unparseable page command ignored line=" + std::to_string(GetParam().line) +
                " column=" + std::to_string(GetParam().column));
  EXPECT_TRUE(logs.find("command").empty());
  EXPECT_FALSE(h.session->hello_accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, SessionUnparseableTest,
    ::testing::Values(UnparseableCase{"Empty", "", 1, 0}, UnparseableCase{"Array", "[1,2]", 1, 0},
                      UnparseableCase{"UnknownType", R"({"type":"tavrel.nope","request_id":"1"})",
                                      1, 39},
                      UnparseableCase{"MissingFieldOnSecondLine",
                                      "{\"type\":\"tavrel.hello\",\n\"request_id\":\"1\"}", 2, 17}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(SessionIntakeTest, HelloSendsPresenceThenAckUnderTheHostIncarnation) {
  handle(R"({"type":"tavrel.hello","request_id":"1","protocol":2,"app_version":"9"})");
  const auto sent = h.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], h.json(presence(false)));
  EXPECT_EQ(sent[1], h.json(acceptance("1")));
  EXPECT_NE(sent[0].find(h.incarnation()), std::string::npos);
  EXPECT_TRUE(h.session->hello_accepted);
}

TEST_F(SessionIntakeTest, HelloIsAnsweredWhateverItsIncarnation) {
  handle(R"({"type":"tavrel.hello","request_id":"1","protocol":2,"app_version":"9",)"
         R"("incarnation":"00000000-0000-4000-8000-000000000000"})");
  EXPECT_EQ(h.sent(), (std::vector<std::string>{h.json(presence(false)), h.json(acceptance("1"))}));
}

TEST_F(SessionIntakeTest, WrongProtocolIsRefusedAndGatesLaterCommands) {
  handle(R"({"type":"tavrel.hello","request_id":"1","protocol":1,"app_version":"9"})");
  handle(gated(R"("type":"tavrel.pause","request_id":"2","capture":"c","generation":1)",
               h.incarnation()));
  EXPECT_EQ(h.sent(),
            (std::vector<std::string>{
                h.json(presence(false)),
                h.json(refusal("1", ErrorCode::Incompatible, "host requires protocol 2")),
                h.json(refusal("2", ErrorCode::Incompatible, "protocol 2 hello required"))}));
}

TEST_F(SessionIntakeTest, AnAcceptedHelloStaysAcceptedAfterAWrongOne) {
  handle(R"({"type":"tavrel.hello","request_id":"1","protocol":2,"app_version":"9"})");
  handle(R"({"type":"tavrel.hello","request_id":"2","protocol":3,"app_version":"9"})");
  h.sent();
  EXPECT_TRUE(h.session->hello_accepted);
  // The pause passes both gates and reaches its own checks.
  handle(gated(R"("type":"tavrel.pause","request_id":"3","capture":"c","generation":1)",
               h.incarnation()));
  EXPECT_EQ(h.sent(), (std::vector<std::string>{h.json(
                          refusal("3", ErrorCode::StaleFloor, "pause requires floor_revision"))}));
}

TEST_F(SessionIntakeTest, ListDevicesAndDiagnosticsSkipTheGates) {
  handle(R"({"type":"tavrel.list_devices","request_id":"1","incarnation":"wrong"})");
  handle(R"({"type":"tavrel.diagnostics","request_id":"2"})");
  ASSERT_TRUE(h.session->inventory_job);  // answered when its job ends
  EXPECT_EQ(h.session->inventory_job->waiting, std::vector<std::string>{"1"});
  EXPECT_EQ(h.sent(),
            (std::vector<std::string>{h.json(refusal(
                "2", ErrorCode::Failed, "diagnostics are not available in this version"))}));
}

struct IncarnationCase {
  const char* name;
  std::string envelope;  // appended to the command's members
};

class SessionIncarnationGateTest : public SessionIntakeTest,
                                   public ::testing::WithParamInterface<IncarnationCase> {};

TEST_P(SessionIncarnationGateTest, RefusesAnyIncarnationButTheHostsOwn) {
  h.accept_hello();
  std::string upper = h.incarnation();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string envelope = GetParam().envelope;
  if (envelope == "UPPER") envelope = R"(,"incarnation":")" + upper + "\"";
  handle(R"({"type":"tavrel.stop","request_id":"5","capture":"c","generation":1)" + envelope + "}");
  EXPECT_EQ(h.sent(), (std::vector<std::string>{h.json(refusal(
                          "5", ErrorCode::StaleIncarnation, "host incarnation does not match"))}));
}

INSTANTIATE_TEST_SUITE_P(
    Envelopes, SessionIncarnationGateTest,
    ::testing::Values(IncarnationCase{"Missing", ""},
                      IncarnationCase{"Null", R"(,"incarnation":null)"},
                      IncarnationCase{"UpperCase", "UPPER"},
                      IncarnationCase{"Other",
                                      R"(,"incarnation":"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0")"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(SessionIntakeTest, HelloGateComesBeforeTheIncarnationGate) {
  handle(R"({"type":"tavrel.reconcile","request_id":"7","capture":"c","query_incarnation":"q"})");
  EXPECT_EQ(h.sent(), (std::vector<std::string>{h.json(
                          refusal("7", ErrorCode::Incompatible, "protocol 2 hello required"))}));
}

TEST_F(SessionIntakeTest, TheTokenNeverReachesTheLog) {
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJlLXZhbHVl";
  core::testing::LogCapture logs;
  h.accept_hello();
  handle(gated(R"("type":"tavrel.start","request_id":"1","session_id":)"
               R"("6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9","token":")" +
                   token + R"(","api_host":"api.tavrel.example","paused":true)",
               h.incarnation()));
  handle(gated(R"("type":"tavrel.token","request_id":"2","capture":"c","token":")" + token + "\"",
               h.incarnation()));
  const std::string all = logs.all_text();
  EXPECT_EQ(all.find(token), std::string::npos);
  EXPECT_EQ(all.find("eyJ"), std::string::npos);
  EXPECT_NE(all.find(R"(token: "[redacted]")"), std::string::npos);
  EXPECT_EQ(logs.find("command").size(), 3u);
}

TEST_F(SessionIntakeTest, StartChecksRunInOrderBeforeTheDevicesOpen) {
  h.accept_hello();
  core::testing::LogCapture logs;
  const std::string start =
      R"("type":"tavrel.start","session_id":"6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9","token":"t",)";
  handle(gated(start + R"("request_id":"1","api_host":"evil.example","paused":false)",
               h.incarnation()));
  handle(gated(start + R"("request_id":"2","api_host":"evil.example","paused":true)",
               h.incarnation()));
  handle(gated(start + R"("request_id":"3","api_host":"eu.tavrel.example","paused":true)",
               h.incarnation()));
  EXPECT_EQ(h.sent(),
            (std::vector<std::string>{
                h.json(refusal("1", ErrorCode::StaleFloor, "legacy starts must be paused")),
                h.json(refusal("2", ErrorCode::ApiHostNotAllowed, "api_host not in allowlist"))}));
  const auto warned = logs.find("start refused: api_host not in allowlist");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].text(),
            R"(start refused: api_host not in allowlist api_host="evil.example")");
  // The third waits for its devices.
  ASSERT_TRUE(h.session->pending_start);
  EXPECT_EQ(h.session->pending_start->request_id, "3");
}

TEST_F(SessionIntakeTest, StartIsBusyWhileACaptureExists) {
  h.accept_hello();
  h.begin_fake_capture();
  handle(gated(R"("type":"tavrel.start","request_id":"1","session_id":)"
               R"("6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9","token":"t",)"
               R"("api_host":"api.tavrel.example","paused":true)",
               h.incarnation()));
  EXPECT_EQ(h.sent(), (std::vector<std::string>{
                          h.json(refusal("1", ErrorCode::Busy, "a capture already exists"))}));
}

TEST_F(SessionIntakeTest, PresenceIsBusyWhileACaptureOrAStartExists) {
  h.session->pending_start = PendingStart{};
  handle(R"({"type":"tavrel.hello","request_id":"1","protocol":2,"app_version":"9"})");
  h.session->pending_start.reset();
  h.begin_fake_capture();
  handle(R"({"type":"tavrel.hello","request_id":"2","protocol":2,"app_version":"9"})");
  const auto sent = h.sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], h.json(presence(true)));
  EXPECT_EQ(sent[2], h.json(presence(true)));
}

TEST_F(SessionIntakeTest, PauseGates) {
  h.accept_hello();
  handle(gated(R"("type":"tavrel.pause","request_id":"1","capture":"c","generation":1)",
               h.incarnation()));
  handle(gated(R"("type":"tavrel.pause","request_id":"2","capture":"c","generation":1,)"
               R"("floor_revision":3)",
               h.incarnation()));
  EXPECT_EQ(h.sent(),
            (std::vector<std::string>{
                h.json(refusal("1", ErrorCode::StaleFloor, "pause requires floor_revision")),
                h.json(refusal("2", ErrorCode::NotOwner, "capture handle does not match"))}));
}

TEST_F(SessionIntakeTest, PauseClosesTheGateWhateverGenerationItQuotes) {
  h.accept_hello();
  Capture& capture = h.begin_fake_capture();
  testing::release(capture);
  const std::string token_before = capture.privacy.controller().proof_token();
  handle(gated(R"("type":"tavrel.pause","request_id":"1","capture":")" + capture.handle +
                   R"(","generation":99,"floor_revision":12)",
               h.incarnation()));
  EXPECT_TRUE(capture.privacy.gate()->is_paused());
  EXPECT_EQ(capture.privacy.gate()->snapshot().epoch, 1u);
  EXPECT_EQ(capture.privacy.controller().floor_revision(), 12u);
  EXPECT_NE(capture.privacy.controller().proof_token(), token_before);
  EXPECT_TRUE(capture.privacy.paused());
  // Without a socket there is no barrier to wait for: acknowledged at once, then the
  // status.
  EXPECT_EQ(testing::summarize(h.sent()),
            (std::vector<std::string>{h.json(acceptance("1", 2)), "status:starting"}));
}

TEST_F(SessionIntakeTest, ResumeChecksTheCaptureInOrder) {
  h.accept_hello();
  auto resume = [&](std::string_view id, std::string_view capture, int generation) {
    handle(gated(std::string(R"("type":"tavrel.resume","request_id":")") + std::string(id) +
                     R"(","capture":")" + std::string(capture) + R"(","generation":)" +
                     std::to_string(generation),
                 h.incarnation()));
  };
  resume("1", "c", 1);
  Capture& capture = h.begin_fake_capture();
  while (capture.privacy.generation() < 7) capture.privacy.advance_generation();
  resume("2", "other", 7);
  resume("3", capture.handle, 6);
  resume("4", capture.handle, 7);  // still starting: the socket is not admitted
  EXPECT_EQ(
      h.sent(),
      (std::vector<std::string>{
          h.json(refusal("1", ErrorCode::NotOwner, "no capture")),
          h.json(refusal("2", ErrorCode::NotOwner, "capture handle does not match")),
          h.json(refusal("3", ErrorCode::StaleGeneration, "current generation is 7")),
          h.json(refusal("4", ErrorCode::StaleGeneration, "resume requires an admitted socket"))}));
}

TEST_F(SessionIntakeTest, ResumeWithABadProofLeavesTheGateClosed) {
  h.accept_hello();
  Capture& capture = h.begin_fake_capture();
  capture.phase = CapturePhase::of(CapturePhase::Kind::Streaming);
  capture.privacy.issue_status();
  handle(gated(R"("type":"tavrel.resume","request_id":"1","capture":")" + capture.handle +
                   R"(","generation":1,"ownership_fence":"nope","floor_revision":1,"status_seq":1)",
               h.incarnation()));
  EXPECT_EQ(h.sent(), (std::vector<std::string>{h.json(
                          refusal("1", ErrorCode::StaleFence, "resume privacy proof rejected"))}));
  EXPECT_TRUE(capture.privacy.gate()->is_paused());
}

TEST_F(SessionIntakeTest, ReplyShapes) {
  Capture& capture = h.begin_fake_capture();
  send_command_reply(*h.session, "1", capture.handle, 1);
  send_command_reply(*h.session, "2", std::string("other"), std::nullopt);
  send_ack_error(*h.session, "3", ErrorCode::Failed,
                 "bad eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln here");
  Ack with_privacy = acceptance("1", 1);
  with_privacy.capture = capture.handle;
  with_privacy.privacy =
      PrivacyState{0, capture.privacy.controller().proof_token(), 0, PrivacyPhase::Paused};
  Ack without_privacy = acceptance("2");
  without_privacy.capture = "other";
  EXPECT_EQ(h.sent(), (std::vector<std::string>{
                          h.json(with_privacy), h.json(without_privacy),
                          h.json(refusal("3", ErrorCode::Failed, "bad [redacted] here"))}));
}

}  // namespace
}  // namespace zarn::host
