/*
 * Tests the session's socket link through SessionHarness with fake captures and sockets. A
 * parameterised table maps each disconnect reason, admission state and stopping phase to its
 * outcome and log line. Fixture tests drive a socket loss, the page's tavrel.token command, the
 * earlier-token list and the ten-second token deadline. A plain test runs request_socket_barrier
 * against real bounded queues, using threads and a manual clock.
 */
#include "session/socket_link.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/log_capture.hpp"
#include "session/capture_tick.hpp"
#include "session/intake.hpp"
#include "session/testing/session_fixture.hpp"

namespace zarn::host {
namespace {

using namespace std::chrono_literals;
using testing::acceptance;
using testing::refusal;
using testing::SessionHarness;
using testing::without_statuses;
using Kind = DisconnectReason::Kind;

// Builds a reason with a kind and, where a row needs them, a close code and text; they default to
// 0 and empty.
DisconnectReason reason_of(Kind kind, std::string text = {}, std::uint16_t code = 0) {
  DisconnectReason reason;
  reason.kind = kind;
  reason.code = code;
  reason.reason = std::move(text);
  return reason;
}

// What a socket's end does to its capture.
struct SocketEndCase {
  const char* name;
  DisconnectReason reason;
  bool admitted;
  bool stopping;
  // TokenExpired and TokenReconnect both leave the capture awaiting a token and differ only in the
  // TokenReason sent to the page.
  enum class Outcome : std::uint8_t { TokenExpired, TokenReconnect, Failed, ServerEnded, Quiet };
  Outcome outcome;
  std::string logged;  // the field of the outcome's log line
};

class SessionSocketEndTest : public ::testing::TestWithParam<SocketEndCase> {
 protected:
  SessionHarness h;
};

TEST_P(SessionSocketEndTest, TheReasonAndThePhaseDecide) {
  using Outcome = SocketEndCase::Outcome;
  const SocketEndCase& c = GetParam();
  h.accept_hello();
  Capture& capture = h.begin_fake_capture();
  testing::FakeSocket& socket = h.open_fake_socket(c.admitted);
  // For admitted rows the capture is released, so the gate starts open and a loss visibly pauses
  // it.
  if (c.admitted) testing::release(capture);
  if (c.stopping) capture.phase = CapturePhase::of(CapturePhase::Kind::Stopping);
  const std::string handle = capture.handle;
  // The epoch is read before the report, so the loss can be shown to advance it by exactly one.
  const std::uint64_t epoch = capture.privacy.gate()->snapshot().epoch;
  core::testing::LogCapture logs;

  // The reason travels through the final-reason queue, so the pass reaches on_socket_event by way
  // of on_socket_task_ended.
  EXPECT_TRUE(socket.ends.final_reason.try_send(c.reason).queued());
  ASSERT_FALSE(h.run_pass());
  // Every outcome drops both receivers; a disconnect never aborts the task, since the task has
  // already ended.
  EXPECT_FALSE(h.session->socket_events);
  EXPECT_FALSE(h.session->socket_end);
  EXPECT_FALSE(socket.task->abort_requested());
  const std::vector<std::string> sent = without_statuses(h.sent());

  if (c.outcome == Outcome::TokenExpired || c.outcome == Outcome::TokenReconnect) {
    ASSERT_TRUE(h.session->capture);
    const TokenReason reason =
        c.outcome == Outcome::TokenExpired ? TokenReason::Expired : TokenReason::Reconnect;
    EXPECT_EQ(sent, (std::vector<std::string>{h.json(TokenNeeded{handle, reason})}));
    EXPECT_TRUE(capture.phase.is(CapturePhase::Kind::AwaitingToken));
    // The clock has not moved since the report, so the deadline is exactly kTokenWait after now.
    EXPECT_EQ(capture.phase.deadline, h.clock.now() + 10s);
    EXPECT_EQ(capture.phase.reason, c.reason);
    EXPECT_FALSE(capture.socket);
    EXPECT_TRUE(capture.privacy.paused());
    // The loss closes the gate: its epoch moves by one and the generation reads 1.
    EXPECT_EQ(capture.privacy.gate()->snapshot().epoch, epoch + 1);
    EXPECT_EQ(capture.privacy.generation(), 1u);
    const auto lost = logs.find("socket lost; asking for a fresh token");
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].text(), "socket lost; asking for a fresh token outcome=" + c.logged);
    EXPECT_TRUE(logs.find("capture failed").empty());
    return;
  }
  EXPECT_FALSE(h.session->capture);
  // Every outcome other than a token request ends the capture and sends the page nothing apart
  // from statuses.
  EXPECT_EQ(sent, std::vector<std::string>{});  // no token is asked for
  const auto failed = logs.find("capture failed");
  const auto ended = logs.find("server ended the session");
  switch (c.outcome) {
    case Outcome::Failed:
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].text(), "capture failed detail=" + c.logged);
      EXPECT_TRUE(ended.empty());
      break;
    case Outcome::ServerEnded:
      ASSERT_EQ(ended.size(), 1u);
      EXPECT_EQ(ended[0].level, core::log::Level::Info);
      EXPECT_EQ(ended[0].text(), "server ended the session outcome=" + c.logged);
      EXPECT_TRUE(failed.empty());
      break;
    // The quiet case ends the capture without a failure or server-end line, but still logs the
    // capture's audio summary once.
    default:
      EXPECT_TRUE(failed.empty());
      EXPECT_TRUE(ended.empty());
      EXPECT_EQ(logs.find("capture audio summary").size(), 1u);
      break;
  }
}

using Outcome = SocketEndCase::Outcome;
// The logged strings are quoted as the log prints them. The Other row checks that an embedded
// quote and newline are escaped. Rows before admission show errors failing while an auth rejection
// expires either way. Stopping rows end quietly even for reasons that would otherwise be a loss.
INSTANTIATE_TEST_SUITE_P(
    Reasons, SessionSocketEndTest,
    ::testing::Values(SocketEndCase{"Close1008", reason_of(Kind::AuthRejected), true, false,
                                    Outcome::TokenExpired, R"("ws-auth 1008")"},
                      SocketEndCase{"Close1008BeforeAdmission", reason_of(Kind::AuthRejected),
                                    false, false, Outcome::TokenExpired, R"("ws-auth 1008")"},
                      SocketEndCase{"Close1011", reason_of(Kind::Upstream), true, false,
                                    Outcome::TokenReconnect, R"("ws-closed 1011 upstream")"},
                      SocketEndCase{"UnlistedCloseWithAQuoteInItsReason",
                                    reason_of(Kind::Other, "going \"away\"\n", 4000), true, false,
                                    Outcome::TokenReconnect,
                                    R"("ws-closed 4000 going \"away\"\n")"},
                      SocketEndCase{"ReadErrorAfterAdmission", reason_of(Kind::Socket, "reset"),
                                    true, false, Outcome::TokenReconnect, R"("ws-closed: reset")"},
                      SocketEndCase{"PrivacyRevoked", reason_of(Kind::PrivacyRevoked), true, false,
                                    Outcome::TokenReconnect, R"("privacy authority revoked")"},
                      SocketEndCase{"Close4409", reason_of(Kind::SessionConflict), true, false,
                                    Outcome::Failed, R"("session-conflict")"},
                      SocketEndCase{"ReadErrorBeforeAdmission", reason_of(Kind::Socket, "reset"),
                                    false, false, Outcome::Failed, R"("ws-closed: reset")"},
                      SocketEndCase{"Close1011BeforeAdmission", reason_of(Kind::Upstream), false,
                                    false, Outcome::Failed, R"("ws-closed 1011 upstream")"},
                      SocketEndCase{"ClosedByHost", reason_of(Kind::ClosedByHost), true, false,
                                    Outcome::Failed, R"("closed by host")"},
                      SocketEndCase{"Close1000", reason_of(Kind::Normal), true, false,
                                    Outcome::ServerEnded, R"("ws-closed 1000")"},
                      SocketEndCase{"Close4410", reason_of(Kind::Evicted), true, false,
                                    Outcome::ServerEnded, R"("ws-closed 4410 evicted")"},
                      SocketEndCase{"Close1008WhileStopping", reason_of(Kind::AuthRejected), true,
                                    true, Outcome::Quiet, ""},
                      SocketEndCase{"PrivacyRevokedWhileStopping", reason_of(Kind::PrivacyRevoked),
                                    true, true, Outcome::Quiet, ""}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

class SessionTokenWaitTest : public ::testing::Test {
 protected:
  // Each test starts from a capture whose fake socket has already been admitted, so an error
  // report counts as a loss.
  SessionTokenWaitTest() {
    h.accept_hello();
    capture = &h.begin_fake_capture();
    h.open_fake_socket(true);
  }
  // Calls on_socket_event directly, notes the loss time for the deadline tests, and drains what
  // was sent.
  void lose_socket(DisconnectReason reason) {
    on_socket_event(*h.session, std::move(reason));
    lost_at = h.clock.now();
    h.sent();
  }
  // Sends a tavrel.token page command built from the request id, capture handle and token.
  void token(std::string_view id, std::string_view handle, std::string_view value) {
    handle_page_command(
        *h.session,
        h.gated(R"("type":"tavrel.token","request_id":")" + std::string(id) + R"(","capture":")" +
                std::string(handle) + R"(","token":")" + std::string(value) + "\""));
  }

  SessionHarness h;
  Capture* capture = nullptr;
  runtime::Instant lost_at;
};

// The server may echo any token the capture held: each socket is opened knowing the
// ones its token replaced, newest first, the last eight of them, each once.
TEST_F(SessionTokenWaitTest, EachReconnectKnowsTheTokensItsTokenReplaced) {
  // The model of the expected earlier tokens starts with the capture's initial token.
  std::vector<std::string> earlier = {"token"};
  for (int refresh = 1; refresh <= 10; ++refresh) {
    lose_socket(reason_of(Kind::Upstream));
    // The fifth refresh repeats "t-3", showing it moves to the front instead of being listed
    // twice.
    const std::string fresh = refresh == 5 ? "t-3" : "t-" + std::to_string(refresh);
    token("r" + std::to_string(refresh), capture->handle, fresh);
    // Mirrors hold_token: remove the repeat, push the previous current token in front, and cap the
    // list at kEarlierTokensKept.
    std::erase(earlier, fresh);
    const ConnectRequest& request = h.server->sockets.back().request;
    EXPECT_EQ(request.token, fresh);
    EXPECT_EQ(request.earlier_tokens, earlier) << "refresh " << refresh;
    earlier.insert(earlier.begin(), fresh);
    if (earlier.size() > kEarlierTokensKept) earlier.resize(kEarlierTokensKept);
    // Each new socket is admitted before the next loss, since an Upstream error before admission
    // would fail the capture instead.
    EXPECT_TRUE(h.server->sockets.back().ends.events.try_send(SocketAdmitted{}).queued());
    ASSERT_FALSE(h.run_pass());
  }
}

TEST_F(SessionTokenWaitTest, ATokenWithinTheWaitReconnectsUnderTheNextGeneration) {
  lose_socket(reason_of(Kind::Upstream));
  core::testing::LogCapture logs;
  // A token naming another capture is refused as NotOwner and leaves the wait running.
  token("x", "other", "t0");
  // At 9.9 s the capture is still inside the 10 s wait, so the next token is accepted.
  h.clock.advance(9900ms);
  token("t1", capture->handle, "fresh");
  // After the first token the phase is Starting, so a second one is refused as stale.
  token("t2", capture->handle, "again");
  EXPECT_EQ(without_statuses(h.sent()),
            (std::vector<std::string>{
                h.json(refusal("x", ErrorCode::NotOwner, "capture handle does not match")),
                h.json(acceptance("t1", 2)),
                h.json(refusal("t2", ErrorCode::StaleGeneration, "no token was requested"))}));
  ASSERT_EQ(h.server->sockets.size(), 2u);
  EXPECT_EQ(h.server->sockets[1].request.token, "fresh");
  EXPECT_EQ(h.server->sockets[1].request.capture, capture->handle);
  EXPECT_EQ(capture->privacy.generation(), 2u);
  EXPECT_TRUE(capture->phase.is(CapturePhase::Kind::Starting));
  EXPECT_FALSE(capture->phase.reason);
  ASSERT_TRUE(capture->socket);
  EXPECT_EQ(capture->socket->state, SocketLink::State::Connecting);
  // The capture stays paused after reconnecting; the new socket alone does not reopen the gate.
  EXPECT_TRUE(capture->privacy.paused());
  const auto reconnecting = logs.find("reconnecting with a fresh token");
  ASSERT_EQ(reconnecting.size(), 1u);
  EXPECT_EQ(reconnecting[0].text(), "reconnecting with a fresh token generation=2");
  // The token's value must not appear anywhere in the logs.
  EXPECT_EQ(logs.all_text().find("fresh\""), std::string::npos);

  // The new socket's admission is heard; a stop naming the old generation is refused.
  EXPECT_TRUE(h.server->sockets[1].ends.events.try_send(SocketAdmitted{}).queued());
  ASSERT_FALSE(h.run_pass());
  EXPECT_TRUE(capture->phase.is(CapturePhase::Kind::Admitted));
  // After the reconnect, a stop that names generation 1 is refused, because the current generation
  // is 2.
  handle_page_command(*h.session, h.gated(R"("type":"tavrel.stop","request_id":"s",)"
                                          R"("generation":1,"capture":")" +
                                          capture->handle + "\""));
  EXPECT_EQ(without_statuses(h.sent()),
            (std::vector<std::string>{
                h.json(refusal("s", ErrorCode::StaleGeneration, "current generation is 2"))}));
}

TEST_F(SessionTokenWaitTest, ATokenIsRefusedWhenNoneWasRequestedOrNoCaptureExists) {
  // No socket has been lost yet, so no token was requested and the first command is refused as
  // stale.
  token("t1", capture->handle, "early");
  h.session->capture.reset();
  token("t2", "c", "late");
  EXPECT_EQ(without_statuses(h.sent()),
            (std::vector<std::string>{
                h.json(refusal("t1", ErrorCode::StaleGeneration, "no token was requested")),
                h.json(refusal("t2", ErrorCode::NotOwner, "no capture"))}));
  // Neither refusal opens a socket beyond the fixture's first.
  EXPECT_EQ(h.server->sockets.size(), 1u);
}

struct TokenDeadlineCase {
  const char* name;
  DisconnectReason reason;
  std::string detail;
};

class SessionTokenDeadlineTest : public SessionTokenWaitTest,
                                 public ::testing::WithParamInterface<TokenDeadlineCase> {};

TEST_P(SessionTokenDeadlineTest, WithoutATokenTheFirstTickAfterTenSecondsFailsTheCapture) {
  lose_socket(GetParam().reason);
  core::testing::LogCapture logs;
  // One millisecond before the deadline a tick keeps the capture; the tick at exactly 10 s fails
  // it.
  h.clock.advance_to(lost_at + 10s - 1ms);
  run_capture_tick(*h.session);
  ASSERT_TRUE(h.session->capture);
  h.clock.advance_to(lost_at + 10s);
  run_capture_tick(*h.session);
  EXPECT_FALSE(h.session->capture);
  const auto failed = logs.find("capture failed");
  ASSERT_EQ(failed.size(), 1u);
  // The failure detail is the loss reason's text followed by the missing-token note.
  EXPECT_EQ(failed[0].text(), "capture failed detail=\"" + GetParam().detail + "\"");
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, SessionTokenDeadlineTest,
    ::testing::Values(TokenDeadlineCase{"Close1008", reason_of(Kind::AuthRejected),
                                        "ws-auth 1008; no tavrel.token within 10s"},
                      TokenDeadlineCase{"Close1011", reason_of(Kind::Upstream),
                                        "ws-closed 1011 upstream; no tavrel.token within 10s"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(SessionSocketBarrier, ABarrierIsTrueOnlyWhenTheSocketTaskAnswersInTime) {
  runtime::ManualClock clock;
  const runtime::Instant deadline = clock.now() + 1s;
  // A closed queue, a cell released by the task, and a full queue until the deadline.
  {
    // A released receiver closes the queue, so the send fails at once.
    auto [outbound, receiver] = runtime::BoundedQueue<OutboundItem>::make(1);
    receiver.release();
    EXPECT_FALSE(request_socket_barrier(outbound, clock, deadline));
  }
  {
    auto [outbound, receiver] = runtime::BoundedQueue<OutboundItem>::make(1);
    // The task takes the barrier and drops it, releasing the reply cell uncompleted.
    std::thread task([&receiver] { (void)receiver.recv(); });  // the cell is released
    EXPECT_FALSE(request_socket_barrier(outbound, clock, deadline));
    task.join();
  }
  {
    auto [outbound, receiver] = runtime::BoundedQueue<OutboundItem>::make(1);
    // The one-slot queue is filled and never read; another thread moves the clock to the deadline,
    // so the wait for room gives up.
    EXPECT_TRUE(outbound.try_send(OutboundAudio{}).queued());
    std::thread later([&clock] { clock.advance(1s); });
    EXPECT_FALSE(request_socket_barrier(outbound, clock, deadline));
    later.join();
  }
  {
    auto [outbound, receiver] = runtime::BoundedQueue<OutboundItem>::make(1);
    // Here the task reads the audio item, which frees room for the barrier, and then completes the
    // barrier's reply, so the call returns true.
    EXPECT_TRUE(outbound.try_send(OutboundAudio{})
                    .queued());  // the barrier waits for room, then its answer
    std::thread task([&receiver] {
      (void)receiver.recv();
      auto next = receiver.recv();
      std::get<OutboundBarrier>(*next.item).reply.complete();
    });
    EXPECT_TRUE(request_socket_barrier(outbound, clock, clock.now() + 1s));
    task.join();
  }
}

}  // namespace
}  // namespace zarn::host
