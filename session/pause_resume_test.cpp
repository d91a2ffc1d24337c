/*
 * Tests pause and resume of a capture, driven through handle_page_command on a SessionHarness and
 * judged by the replies sent, the privacy gate, the pause generation and the floor revision. One
 * parametrised suite spoils one resume proof value at a time (fence, floor, status sequence) and
 * expects the matching refusal code. Another runs the pause barrier against a fake socket that
 * answers, ends, stays silent or reports its own end first. Barrier jobs run on h.executor, and
 * their result reaches the session only on a later h.run_pass.
 */
#include "session/pause_resume.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/log_capture.hpp"
#include "session/intake.hpp"
#include "session/socket_link.hpp"
#include "session/testing/session_fixture.hpp"

namespace zarn::host {
namespace {

using namespace std::chrono_literals;
using testing::acceptance;
using testing::FakeSocket;
using testing::refusal;
using testing::SessionHarness;
using testing::without_statuses;

// Each test starts with an accepted hello and a fake capture, so pause and resume commands pass
// the capture-handle check.
class SessionPauseResumeTest : public ::testing::Test {
 protected:
  SessionPauseResumeTest() {
    h.accept_hello();
    capture = &h.begin_fake_capture();
  }

  // Every pause quotes generation 1, the capture's starting generation; `floor` becomes the floor
  // revision the pause records, and a later resume must quote a higher one.
  void pause(std::string_view id, std::uint64_t floor) {
    handle_page_command(*h.session,
                        h.gated(R"("type":"tavrel.pause","request_id":")" + std::string(id) +
                                R"(","capture":")" + capture->handle + R"(","generation":1,)" +
                                R"("floor_revision":)" + std::to_string(floor)));
  }
  // A resume quoting the given proof values; absent ones are left out.
  void resume(std::string_view id, std::uint64_t generation, std::optional<std::string> fence,
              std::optional<std::uint64_t> floor, std::optional<std::uint64_t> status_seq) {
    std::string fields = R"("type":"tavrel.resume","request_id":")" + std::string(id) +
                         R"(","capture":")" + capture->handle + R"(","generation":)" +
                         std::to_string(generation);
    if (fence) fields += R"(,"ownership_fence":")" + *fence + "\"";
    if (floor) fields += R"(,"floor_revision":)" + std::to_string(*floor);
    if (status_seq) fields += R"(,"status_seq":)" + std::to_string(*status_seq);
    handle_page_command(*h.session, h.gated(fields));
  }

  const PauseController& controller() const { return capture->privacy.controller(); }

  // Runs the queued jobs while playing the socket task's side of the barriers it gets:
  // each reply cell is completed, or released as a socket that ended would (the task
  // then ends too).
  void run_jobs_with_socket(FakeSocket& socket, bool answer) {
    // The server thread skips any non-barrier items ahead of the barrier and stops after the first
    // barrier, or when the queue stops delivering. Without this thread the barrier job run by
    // run_all would block, since nothing else answers or releases the reply cell.
    std::thread server([&socket, answer] {
      for (;;) {
        auto next = socket.ends.outbound.recv();
        if (next.status != runtime::RecvStatus::Received) return;
        if (auto* barrier = std::get_if<OutboundBarrier>(&*next.item)) {
          if (answer) {
            barrier->reply.complete();
          } else {
            // The abort that follows a released barrier can only end the fake task if it was told
            // to end on abort; otherwise the barrier job would wait for the task forever.
            socket.task->end_when_aborted();
            barrier->reply.release();
          }
          return;
        }
      }
    });
    // Runs on this thread while the server answers, so run_all returns only after the barrier job
    // has ended.
    h.executor.run_all();
    server.join();
  }

  SessionHarness h;
  Capture* capture = nullptr;
};

// The proof values a resume quotes; absent ones are left out.
struct Proof {
  std::optional<std::string> fence;
  std::optional<std::uint64_t> floor;
  std::optional<std::uint64_t> status_seq;
};

// One resume proof case: a name for the test, how to spoil the otherwise valid proof, and the
// refusal code expected.
struct ProofCase {
  const char* name;
  // Spoils the valid proof, given the one that was valid before the last pause.
  std::function<void(Proof&, const Proof& before_pause)> spoil;
  std::optional<ErrorCode> refused;  // none: accepted
};

class SessionResumeProofTest : public SessionPauseResumeTest,
                               public ::testing::WithParamInterface<ProofCase> {};

// The pause is made while the socket is Connecting, so it is acknowledged at once and the resume
// meets no pending barrier.
TEST_P(SessionResumeProofTest, OnlyAValidProofReleasesTheCapture) {
  h.open_fake_socket(true);
  capture->socket->state = SocketLink::State::Connecting;  // the pause needs no barrier
  // Captured before the pause: the fence token then current, floor 1 and a freshly issued status
  // sequence, for cases that quote stale values.
  const Proof before{controller().proof_token(), 1, capture->privacy.issue_status()};
  pause("p", 4);
  // Nine more statuses after the pause give the sequence window something to slide over; h.sent()
  // then clears the output so only the resume's reply is checked.
  for (int i = 0; i < 9; ++i) capture->privacy.issue_status();
  h.sent();
  // If the newest sequence is N, N-7 is the 8th newest (N down to N-7) and is accepted; N-8, the
  // 9th, is refused. Floor 5 exceeds the pause's 4.
  Proof proof{controller().proof_token(), 5, controller().status_seq() - 7};  // 8th newest
  GetParam().spoil(proof, before);
  resume("r", 2, proof.fence, proof.floor, proof.status_seq);

  if (GetParam().refused) {
    EXPECT_EQ(h.sent(), (std::vector<std::string>{h.json(
                            refusal("r", *GetParam().refused, "resume privacy proof rejected"))}));
    EXPECT_TRUE(capture->privacy.paused());
    EXPECT_EQ(capture->privacy.generation(), 2u);
    // A refused resume leaves the capture paused at generation 2 with the floor still 4.
    EXPECT_EQ(controller().floor_revision(), 4u);
  } else {
    // An accepted resume moves the generation from 2 to 3 and takes the quoted floor 5.
    EXPECT_EQ(without_statuses(h.sent()), (std::vector<std::string>{h.json(acceptance("r", 3))}));
    EXPECT_FALSE(capture->privacy.paused());
    EXPECT_EQ(controller().floor_revision(), 5u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Proofs, SessionResumeProofTest,
    ::testing::Values(
        ProofCase{"Valid", [](Proof&, const Proof&) {}, std::nullopt},
        ProofCase{"FenceMissing", [](Proof& p, const Proof&) { p.fence.reset(); },
                  ErrorCode::StaleFence},
        ProofCase{"FenceOfBeforeThePause", [](Proof& p, const Proof& b) { p.fence = b.fence; },
                  ErrorCode::StaleFence},
        ProofCase{"FloorMissing", [](Proof& p, const Proof&) { p.floor.reset(); },
                  ErrorCode::StaleFloor},
        ProofCase{"FloorEqualToTheFloor", [](Proof& p, const Proof&) { p.floor = 4; },
                  ErrorCode::StaleFloor},
        ProofCase{"StatusSeqMissing", [](Proof& p, const Proof&) { p.status_seq.reset(); },
                  ErrorCode::StaleFence},
        ProofCase{"StatusSeqNinthNewest", [](Proof& p, const Proof&) { --*p.status_seq; },
                  ErrorCode::StaleFence},
        ProofCase{"StatusSeqOfBeforeThePause",
                  [](Proof& p, const Proof& b) { p.status_seq = b.status_seq; },
                  ErrorCode::StaleFence}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// Checks that a proof needs a status issued after the gate last closed, even when fence, floor and
// sequence otherwise look current.
TEST_F(SessionPauseResumeTest, NoStatusSinceThePauseMeansNoResume) {
  h.open_fake_socket(true);
  h.session->capture->phase = CapturePhase::of(CapturePhase::Kind::Streaming);
  testing::release(*capture);
  // A gate closed with no status after it, as a second pause refused while the first
  // one's barrier runs leaves it.
  capture->privacy.close_gate(2);
  // The quoted sequence is the latest one, but it was issued before close_gate(2), so it is
  // refused as StaleFence.
  resume("r", capture->privacy.generation(), controller().proof_token(), 3,
         controller().status_seq());
  EXPECT_EQ(without_statuses(h.sent()),
            (std::vector<std::string>{
                h.json(refusal("r", ErrorCode::StaleFence, "resume privacy proof rejected"))}));
  EXPECT_TRUE(capture->privacy.paused());
}

// With no admitted socket no barrier job is queued; the pause is acknowledged in the same call
// with generation 2.
TEST_F(SessionPauseResumeTest, APauseWithoutAnAdmittedSocketIsAcknowledgedAtOnce) {
  h.open_fake_socket(false);
  pause("p", 1);
  EXPECT_EQ(without_statuses(h.sent()), (std::vector<std::string>{h.json(acceptance("p", 2))}));
  EXPECT_FALSE(h.session->pending_pause);
  EXPECT_EQ(h.executor.queued(), 0u);
  EXPECT_TRUE(capture->privacy.paused());
}

// How the fake socket behaves while a pause barrier waits on it.
struct BarrierCase {
  const char* name;
  enum class Socket : std::uint8_t { Answers, Ends, Silent, EndsFirst } socket;
};

class SessionPauseBarrierTest : public SessionPauseResumeTest,
                                public ::testing::WithParamInterface<BarrierCase> {};

// Covers every way the barrier can end: the acknowledgement with generation 2 always comes, and
// any loss of the socket is reported only after it.
TEST_P(SessionPauseBarrierTest, ThePauseIsAcknowledgedAfterTheBarrierWhateverItsEnd) {
  using Socket = BarrierCase::Socket;
  FakeSocket& first = h.open_fake_socket(true);
  // A new socket may move the fake sockets' list: the first task is held by itself.
  const std::shared_ptr<testing::ManualTask> first_task = first.task;
  testing::release(*capture);
  // Collects logs so the loss message and its outcome text can be checked in the failing cases.
  core::testing::LogCapture logs;
  pause("p", 1);
  ASSERT_TRUE(h.session->pending_pause);
  EXPECT_EQ(h.session->pending_pause->generation, 2u);
  EXPECT_EQ(without_statuses(h.sent()), (std::vector<std::string>{}));
  // A resume or another pause's completion must wait for this one.
  resume("r", 2, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(h.sent(), (std::vector<std::string>{h.json(
                          refusal("r", ErrorCode::StaleGeneration, "pause is completing"))}));

  switch (GetParam().socket) {
    case Socket::Answers:
      run_jobs_with_socket(first, true);
      break;
    case Socket::Ends:
      run_jobs_with_socket(first, false);
      break;
    case Socket::Silent:
      // Silent: nobody answers, so the barrier runs out its second, aborts the task and waits for
      // it to finish.
      first_task->end_when_aborted();
      h.clock.advance(kPauseBarrierLimit);
      h.executor.run_all();
      break;
    case Socket::EndsFirst: {
      // The socket's own end reaches the loop before the barrier's: it waits for the
      // pause's acknowledgement, so no token is asked for yet.
      DisconnectReason expired;
      expired.kind = DisconnectReason::Kind::AuthRejected;
      EXPECT_TRUE(first.ends.final_reason.try_send(expired).queued());
      // The loop holds this reason with the pending pause; the test then checks nothing was sent,
      // neither acknowledgement nor token request.
      ASSERT_FALSE(h.run_pass());
      EXPECT_EQ(without_statuses(h.sent()), (std::vector<std::string>{}));
      first_task->finish();
      // The task has already finished, so after the timeout the abort's wait returns at once and
      // the barrier ends false.
      h.clock.advance(kPauseBarrierLimit);
      h.executor.run_all();
      break;
    }
  }
  // This pass takes the barrier job's result and calls on_pause_barrier_deadline, which clears
  // pending_pause and acknowledges the pause.
  ASSERT_FALSE(h.run_pass());  // the barrier's end
  EXPECT_FALSE(h.session->pending_pause);
  ASSERT_TRUE(h.session->capture);
  EXPECT_TRUE(capture->privacy.paused());

  TokenNeeded reconnect{capture->handle, TokenReason::Reconnect};
  const std::vector<std::string> sent = without_statuses(h.sent());
  switch (GetParam().socket) {
    case Socket::Answers:
      // A completed barrier keeps the same socket task and never aborts it.
      EXPECT_EQ(sent, (std::vector<std::string>{h.json(acceptance("p", 2))}));
      EXPECT_FALSE(first_task->abort_requested());
      ASSERT_TRUE(capture->socket);
      EXPECT_EQ(capture->socket->task.id(), first_task->task().id());
      break;
    case Socket::Ends:
    case Socket::Silent: {
      EXPECT_TRUE(first_task->abort_requested());
      // A failed barrier reports the socket lost with the barrier's own reason, which leads to a
      // Reconnect token request and the AwaitingToken phase.
      EXPECT_EQ(sent, (std::vector<std::string>{h.json(acceptance("p", 2)), h.json(reconnect)}));
      EXPECT_TRUE(capture->phase.is(CapturePhase::Kind::AwaitingToken));
      EXPECT_FALSE(capture->socket);
      const auto lost = logs.find("socket lost; asking for a fresh token");
      ASSERT_EQ(lost.size(), 1u);
      // The outcome text is the reason given by on_pause_barrier_deadline, prefixed with
      // ws-closed.
      EXPECT_EQ(lost[0].text(),
                "socket lost; asking for a fresh token "
                R"(outcome="ws-closed: pause barrier timed out; socket terminated")");
      break;
    }
    case Socket::EndsFirst: {
      // Acknowledged first, then the loss with the socket's own reason.
      TokenNeeded expired{capture->handle, TokenReason::Expired};
      // The stored AuthRejected reason is passed on instead of the timeout reason, so the token
      // request says Expired, not Reconnect.
      EXPECT_EQ(sent, (std::vector<std::string>{h.json(acceptance("p", 2)), h.json(expired)}));
      EXPECT_TRUE(capture->phase.is(CapturePhase::Kind::AwaitingToken));
      ASSERT_TRUE(capture->phase.reason);
      EXPECT_EQ(capture->phase.reason->kind, DisconnectReason::Kind::AuthRejected);
      EXPECT_FALSE(capture->socket);
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sockets, SessionPauseBarrierTest,
    ::testing::Values(BarrierCase{"Answers", BarrierCase::Socket::Answers},
                      BarrierCase{"EndsDuringTheBarrier", BarrierCase::Socket::Ends},
                      BarrierCase{"SilentForOneSecond", BarrierCase::Socket::Silent},
                      BarrierCase{"OwnEndBeforeTheBarrierFailed", BarrierCase::Socket::EndsFirst}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// Checks that an unanswered barrier stays unfinished until the clock passes kPauseBarrierLimit,
// then aborts the socket.
TEST_F(SessionPauseResumeTest, ABarrierStillWithinItsSecondKeepsWaiting) {
  FakeSocket& socket = h.open_fake_socket(true);
  pause("p", 1);
  // run_all blocks inside the barrier job, so it runs on its own thread while this thread plays
  // the silent socket.
  std::thread jobs([this] { h.executor.run_all(); });
  // The request reaches the socket; no answer yet, then the second passes.
  auto request = socket.ends.outbound.recv();
  ASSERT_EQ(request.status, runtime::RecvStatus::Received);
  EXPECT_TRUE(std::holds_alternative<OutboundBarrier>(*request.item));
  // The request has arrived but the clock has not moved, so the barrier must still be waiting.
  EXPECT_FALSE(h.session->pending_pause->barrier.finished());
  socket.task->end_when_aborted();
  h.clock.advance(kPauseBarrierLimit);
  jobs.join();
  // The second has passed: the barrier aborted the socket task, and the next pass turns the
  // failure into a token request.
  EXPECT_TRUE(socket.task->abort_requested());
  ASSERT_FALSE(h.run_pass());
  EXPECT_TRUE(h.session->capture->phase.is(CapturePhase::Kind::AwaitingToken));
}

// Checks that an accepted resume discards held audio and moves the generation from 1 to 2, here
// with no pause before it.
TEST_F(SessionPauseResumeTest, AResumeDiscardsPendingAudioAndMovesTheGeneration) {
  h.open_fake_socket(true);
  capture->held_audio.push_back(HeldFrame{});
  resume("r", 1, controller().proof_token(), 1, capture->privacy.issue_status());
  // The quoted proof is current: the live fence, floor 1 and a just-issued status, so the resume
  // is accepted.
  EXPECT_EQ(without_statuses(h.sent()), (std::vector<std::string>{h.json(acceptance("r", 2))}));
  EXPECT_TRUE(capture->held_audio.empty());
  EXPECT_FALSE(capture->privacy.paused());
  EXPECT_EQ(capture->privacy.generation(), 2u);
}

}  // namespace
}  // namespace zarn::host
