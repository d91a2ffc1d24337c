/*
 * Tests the drain through a session harness with a manual clock, a manual executor for blocking
 * jobs, and fake sockets and sources. h.sent() returns the page-bound messages queued since it was
 * last read. The tests cover when answers go out: at the first tick when nothing runs, after the
 * background tasks finish, and only as outbox room allows. They also cover the cap of 32 requests,
 * the deadline shared from the first arming, the query states of a reconciliation, and the full
 * emergency stop with a pending pause or a pending start.
 */
#include "session/drain.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "session/intake.hpp"
#include "session/testing/session_fixture.hpp"

namespace zarn::host {
namespace {

using namespace std::chrono_literals;
using testing::acceptance;
using testing::ManualTask;
using testing::SessionHarness;
using testing::without_statuses;

class SessionDrainTest : public ::testing::Test {
 protected:
  void reconcile(std::string id, std::string capture, std::string query_incarnation) {
    queue_reconcile(*h.session, id, capture, query_incarnation);
  }
  // Runs the blocking jobs while playing the socket task's side of a flush: every
  // barrier is answered until the queue ends.
  void run_jobs_answering_barriers(testing::FakeSocket& socket) {
    // This thread plays the socket task. It completes each barrier it receives and returns once
    // the outbound queue reports anything other than Received, meaning the sender was released.
    std::thread server([&socket] {
      for (;;) {
        auto next = socket.ends.outbound.recv();
        if (next.status != runtime::RecvStatus::Received) return;
        if (auto* barrier = std::get_if<OutboundBarrier>(&*next.item)) barrier->reply.complete();
      }
    });
    // The blocking jobs run on this thread while the server answers barriers. The join comes
    // after, once the flush job has released the queue.
    h.executor.run_all();
    server.join();
  }
  SessionHarness h;
};

TEST_F(SessionDrainTest, AReconcileWithNothingRunningIsAnsweredAtTheFirstTick) {
  reconcile("r", "c", h.incarnation());
  ASSERT_TRUE(h.session->drain);
  // The deadline is the arming time plus the 1500 ms window.
  EXPECT_EQ(h.session->drain->deadline, h.clock.now() + 1500ms);
  // With no background task, the first tick completes the drain.
  EXPECT_FALSE(on_drain_deadline(*h.session));
  EXPECT_FALSE(h.session->drain);
  Reconciliation answer;
  answer.request_id = "r";
  answer.query_capture = "c";
  answer.query_incarnation = h.incarnation();
  // There is no capture, so the query state is AbsentDrained.
  answer.query_state = QueryState::AbsentDrained;
  EXPECT_EQ(h.sent(), (std::vector<std::string>{h.json(answer), h.json(acceptance("r"))}));
}

TEST_F(SessionDrainTest, RequestsWaitForTheBackgroundTasks) {
  ManualTask task;
  h.session->background.push_back(task.task());
  reconcile("r1", "c", h.incarnation());
  reconcile("r2", "c", h.incarnation());
  // One tick period later, the task is still running, so nothing is answered.
  h.clock.advance(10ms);
  EXPECT_FALSE(on_drain_deadline(*h.session));
  EXPECT_TRUE(h.sent().empty());
  task.finish();
  EXPECT_FALSE(on_drain_deadline(*h.session));
  const auto sent = h.sent();
  // There are four messages: a reconciliation and an ack for each request, in queue order.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1], h.json(acceptance("r1")));
  EXPECT_EQ(sent[3], h.json(acceptance("r2")));
}

TEST_F(SessionDrainTest, AnswersWaitForOutboxRoomInsteadOfFailingIt) {
  Session& s = *h.session;
  for (int i = 0; i < 3; ++i) reconcile("r" + std::to_string(i), "c", h.incarnation());
  // This fills the outbox to leave 3 free slots. That is room for one answer of two entries, with
  // one slot left over, which is too few for the next answer.
  for (std::size_t i = 0; i + 3 < kOutboxCapacity; ++i) s.host_io->route(std::nullopt, "x");
  EXPECT_FALSE(on_drain_deadline(s));  // room for one answer of two entries
  EXPECT_FALSE(s.host_io->failed());
  EXPECT_FALSE(s.drain);
  // The drain is complete, and its remaining two answers wait in drain_answers.
  EXPECT_EQ(s.drain_answers.size(), 2u);
  EXPECT_FALSE(drain_answers_ready(s));

  std::vector<std::string> sent = h.sent();  // the page reads everything
  // The kOutboxCapacity - 3 fillers plus r0's two entries give kOutboxCapacity - 1 messages.
  ASSERT_EQ(sent.size(), kOutboxCapacity - 1);
  EXPECT_EQ(sent.back(), h.json(acceptance("r0")));
  EXPECT_TRUE(s.waker.poll());  // room woke the loop
  // One loop pass sends the two remaining answers now that reading has freed room.
  ASSERT_TRUE(h.run_pass() == std::nullopt);
  sent = h.sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1], h.json(acceptance("r1")));
  EXPECT_EQ(sent[3], h.json(acceptance("r2")));
  EXPECT_TRUE(s.drain_answers.empty());
}

TEST_F(SessionDrainTest, The33rdRequestIsRefusedAtOnceAndTheOthersAreAllAnswered) {
  ManualTask task;
  h.session->background.push_back(task.task());
  // The ids run from "0" to "32", so the 33rd request has id "32".
  for (int i = 0; i < 33; ++i) reconcile(std::to_string(i), "c", h.incarnation());
  EXPECT_EQ(h.sent(), (std::vector<std::string>{h.json(
                          testing::refusal("32", ErrorCode::Busy, "too many drain requests"))}));
  EXPECT_EQ(h.session->drain->requests.size(), 32u);
  // Every waiting request is answered at once, and the outbox holds them all.
  task.finish();
  EXPECT_FALSE(on_drain_deadline(*h.session));
  EXPECT_FALSE(h.session->host_io->failed());
  // The outbox holds 32 requests × 2 entries = 64 messages, which fits in the 128-entry outbox.
  EXPECT_EQ(h.sent().size(), 64u);
}

TEST_F(SessionDrainTest, LaterRequestsShareTheFirstDeadline) {
  ManualTask task;
  h.session->background.push_back(task.task());
  const runtime::Instant first = h.clock.now();
  end_matching_capture(*h.session, "none");
  h.clock.advance(1s);
  // The second call comes 1 s later and leaves the deadline where the first call set it.
  end_matching_capture(*h.session, "none");
  EXPECT_EQ(h.session->drain->deadline, first + 1500ms);
  // The clock is now 1499 ms past the first arming, which is still before the deadline.
  h.clock.advance(499ms);
  EXPECT_FALSE(on_drain_deadline(*h.session));
  // The clock is now at exactly 1500 ms, which times the drain out.
  h.clock.advance(1ms);
  EXPECT_TRUE(on_drain_deadline(*h.session));
}

TEST_F(SessionDrainTest, ReconciliationReportsTheCaptureWhateverTheQuery) {
  Capture& capture = h.begin_fake_capture();
  capture.phase = CapturePhase::of(CapturePhase::Kind::Streaming);
  struct Case {
    std::string capture;
    std::string incarnation;
    QueryState state;
  };
  // In every case, active describes the capture, whatever the query names or quotes. Only the
  // query state changes.
  for (const Case& c : {Case{capture.handle, h.incarnation(), QueryState::Active},
                        Case{"other", h.incarnation(), QueryState::AbsentDrained},
                        Case{capture.handle, "foreign", QueryState::ForeignIncarnation}}) {
    const Reconciliation answer = build_reconciliation(
        *h.session, DrainRequest{DrainRequest::Kind::Reconcile, "r", c.capture, c.incarnation, 0});
    EXPECT_EQ(answer.query_state, c.state);
    ASSERT_TRUE(answer.active);
    EXPECT_EQ(answer.active->capture, capture.handle);
    EXPECT_EQ(answer.active->state, CaptureState::Paused);
    EXPECT_EQ(answer.active->generation, 1u);
    EXPECT_FALSE(answer.pending_session);
  }
}

TEST_F(SessionDrainTest, AnEmergencyStopEndsTheCaptureAndIsAnsweredAfterTheDrain) {
  h.accept_hello();
  Capture& capture = h.begin_fake_capture();
  testing::release(capture);
  // The gate is kept so it can still be checked after the capture's socket is taken.
  std::shared_ptr<const PauseState> gate = capture.privacy.gate();
  const std::string handle = capture.handle;
  testing::FakeSocket& socket = h.open_fake_socket(true);
  // Discards earlier messages so the check below sees only what the stop sends.
  h.sent();
  h.frame(R"({"type":"tavrel.emergency_stop","request_id":"e","capture":")" + handle +
          R"(","incarnation":")" + h.incarnation() + "\"}");
  ASSERT_FALSE(h.run_pass());
  EXPECT_TRUE(gate->is_paused());
  EXPECT_EQ(gate->snapshot().epoch, 1u);
  ASSERT_TRUE(h.session->capture);
  EXPECT_TRUE(h.session->capture->phase.is(CapturePhase::Kind::Stopping));
  EXPECT_FALSE(h.session->capture->socket);
  EXPECT_FALSE(h.session->socket_events);
  ASSERT_TRUE(h.session->drain);
  EXPECT_TRUE(h.session->drain->ends_capture);
  EXPECT_EQ(h.tray.read(), TrayStatus::Stopped);
  // Only the stopping status is sent. The stop's ack is held until the drain completes.
  EXPECT_EQ(testing::summarize(h.sent()), (std::vector<std::string>{"status:stopping"}));

  // Nothing is answered while the socket is flushed and closed and the sources stop.
  EXPECT_FALSE(on_drain_deadline(*h.session));
  EXPECT_TRUE(h.sent().empty());
  socket.task->finish();
  // The flush: the socket task completes the barrier, then sees its queue end.
  run_jobs_answering_barriers(socket);
  // The harness counts each source stop in *h.stops.
  EXPECT_EQ(*h.stops, 2);
  EXPECT_FALSE(on_drain_deadline(*h.session));
  EXPECT_FALSE(h.session->capture);
  // The stopped status goes out before the stop's ack.
  EXPECT_EQ(testing::summarize(h.sent()),
            (std::vector<std::string>{"status:stopped", h.json(acceptance("e"))}));
}

TEST_F(SessionDrainTest, APendingPauseIsAnsweredBeforeTheEmergencyStopBothAfterTheDrain) {
  h.accept_hello();
  Capture& capture = h.begin_fake_capture();
  const std::string handle = capture.handle;
  testing::FakeSocket& socket = h.open_fake_socket(true);
  auto command = [&](const std::string& fields) {
    handle_page_command(*h.session, h.gated(fields + R"(,"capture":")" + handle + "\""));
  };
  command(R"("type":"tavrel.pause","request_id":"p","generation":1,"floor_revision":1)");
  ASSERT_TRUE(h.session->pending_pause);
  const runtime::TaskHandle barrier = h.session->pending_pause->barrier.task();
  // The emergency stop cuts the pending pause short and queues its ack ahead of the stop's own
  // request.
  command(R"("type":"tavrel.emergency_stop","request_id":"e")");
  command(R"("type":"tavrel.reconcile","request_id":"r","query_incarnation":")" + h.incarnation() +
          "\"");
  EXPECT_FALSE(h.session->pending_pause);
  EXPECT_TRUE(barrier.abort_requested());
  EXPECT_TRUE(without_statuses(h.sent()).empty());
  EXPECT_FALSE(on_drain_deadline(*h.session));
  EXPECT_TRUE(h.sent().empty());

  socket.task->finish();
  run_jobs_answering_barriers(socket);
  EXPECT_FALSE(on_drain_deadline(*h.session));
  EXPECT_FALSE(h.session->capture);
  Reconciliation drained;
  drained.request_id = "r";
  drained.query_capture = handle;
  drained.query_incarnation = h.incarnation();
  drained.query_state = QueryState::AbsentDrained;
  // The pause is answered first, with generation 2. The reconciliation built after the drain finds
  // no capture and reports AbsentDrained.
  EXPECT_EQ(without_statuses(h.sent()),
            (std::vector<std::string>{h.json(acceptance("p", 2)), h.json(acceptance("e")),
                                      h.json(drained), h.json(acceptance("r"))}));
}

TEST_F(SessionDrainTest, AnEmergencyStopDuringAStartEndsItAndWaitsForWhatItOpened) {
  h.accept_hello();
  auto opened = std::make_shared<OpenedSource>(
      testing::fake_opened(SourceKind::Capture, "mic-1", h.stops).opened);
  // The device-open job's body moves an opened microphone into its outcome.
  h.session->device_open_job = DeviceOpenJob{spawn_blocking(h.executor,
                                                            [opened](std::stop_token) {
                                                              SetupOutcome outcome;
                                                              outcome.sides[SourceChannel::Mic] =
                                                                  std::move(*opened);
                                                              return outcome;
                                                            }),
                                             std::make_shared<std::atomic<bool>>(false)};
  const CancelFlag cancel = h.session->device_open_job->cancel;
  h.session->pending_start = PendingStart{"s", "token", "api.tavrel.example", {}, core::Uuid{}};
  // The job has finished, but its outcome still sits in the job's result.
  h.executor.run_all();  // the microphone opened; the loop has not taken the outcome yet
  // Drops the test's pointer, so only the outcome refers to the opened microphone.
  opened.reset();

  handle_page_command(*h.session, h.gated(R"("type":"tavrel.emergency_stop","request_id":"e",)"
                                          R"("capture":"c")"));
  EXPECT_EQ(h.sent(), (std::vector<std::string>{
                          h.json(testing::refusal("s", ErrorCode::Failed, "emergency stop"))}));
  EXPECT_FALSE(h.session->pending_start);
  EXPECT_FALSE(h.session->device_open_job);
  EXPECT_TRUE(cancel->load());
  EXPECT_EQ(h.tray.read(), TrayStatus::Stopped);

  // The drain waits until the outcome, with its microphone, has been released.
  EXPECT_FALSE(on_drain_deadline(*h.session));
  EXPECT_TRUE(h.sent().empty());
  // The microphone has not been released yet, so the drain waits.
  EXPECT_EQ(*h.stops, 0);
  // Running the jobs lets the abandoned job's outcome be released, which stops the microphone.
  h.executor.run_all();
  EXPECT_EQ(*h.stops, 1);
  EXPECT_FALSE(on_drain_deadline(*h.session));
  EXPECT_EQ(h.sent(), (std::vector<std::string>{h.json(acceptance("e"))}));
}

TEST_F(SessionDrainTest, AnEmergencyStopNamingNoCaptureIsStillAnswered) {
  // No capture matches, but the drain is still armed, so the queued stop is answered at the first
  // tick.
  end_matching_capture(*h.session, "nothing");
  queue_drain_request(*h.session, DrainRequest{DrainRequest::Kind::EmergencyStop, "e", {}, {}, 0});
  EXPECT_FALSE(on_drain_deadline(*h.session));
  EXPECT_EQ(h.sent(), (std::vector<std::string>{h.json(acceptance("e"))}));
}

}  // namespace
}  // namespace zarn::host
