/*
 * Tests how captures end, using a session harness with a fake executor, clock, sockets and tray.
 * `CaptureEndTest` sends stops as gated page commands and reduces the page's outgoing messages to
 * short kinds. `StopTest` runs a stop with no socket, with a socket still connecting, and with an
 * admitted socket. It checks the ack-then-stopping order, the background source stop, the wait for
 * an admitted socket and a single audio summary. Further cases cover the stop deadline, a stale
 * generation, a pending pause, a failure carrying a token, and an end with no capture.
 */
#include "session/capture_end.hpp"

#include <gtest/gtest.h>

#include <string>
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

constexpr std::string_view kSummary = "capture audio summary";

class CaptureEndTest : public ::testing::Test {
 protected:
  void SetUp() override { h.accept_hello(); }

  void stop(std::string_view request_id, std::uint64_t generation) {
    // `handle` must be set before calling. The generation is spliced in unquoted as a JSON number.
    handle_page_command(*h.session, h.gated(std::string(R"("type":"tavrel.stop","request_id":")") +
                                            std::string(request_id) + R"(","capture":")" + handle +
                                            R"(","generation":)" + std::to_string(generation)));
  }

  // The page's messages since the last call, each as "ack" or "status <state>".
  std::vector<std::string> sent_kinds() {
    std::vector<std::string> kinds;
    for (const std::string& body : h.sent()) {
      if (body.find(R"("type":"tavrel.status")") == std::string::npos) {
        // An ack becomes "ack", while any other non-status message is kept whole so an unexpected
        // message shows up in the failure.
        kinds.push_back(body.find(R"("type":"tavrel.ack")") != std::string::npos ? "ack" : body);
        continue;
      }
      // The 9 skips the length of the searched `"state":"` pattern, so `state` indexes the first
      // character of the value.
      const std::size_t state = body.find(R"("state":")") + 9;
      kinds.push_back("status " + body.substr(state, body.find('"', state) - state));
    }
    return kinds;
  }

  testing::SessionHarness h;
  std::string handle;
};

enum class SocketAtStop { None, Connecting, Admitted };

struct StopCase {
  const char* name;
  SocketAtStop socket;
};

class StopTest : public CaptureEndTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, AcknowledgesAtOnceAndEndsOnceTheSocketIsDone) {
  Capture& capture = h.begin_fake_capture();
  handle = capture.handle;
  testing::FakeSocket* socket = nullptr;
  // A socket is only opened for the Connecting and Admitted cases; the flag passed says whether it
  // is admitted.
  if (GetParam().socket != SocketAtStop::None) {
    socket = &h.open_fake_socket(GetParam().socket == SocketAtStop::Admitted);
  }
  h.executor.run_all();  // the connection-state writer of an admission
  // Discards the messages sent so far, so the assertions below see only what the stop sends.
  h.sent();
  core::testing::LogCapture logs;
  stop("x", 1);
  const std::vector<std::string> sent = h.sent();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0], h.json(acceptance("x", 1)));
  EXPECT_NE(sent[1].find(R"("type":"tavrel.status")"), std::string::npos);
  EXPECT_NE(sent[1].find(R"("state":"stopping")"), std::string::npos);
  EXPECT_EQ(h.executor.queued(), 1u);  // the two sources are stopped in the background
  h.executor.run_all();
  // Two stops, one for each source.
  EXPECT_EQ(*h.stops, 2);

  if (GetParam().socket == SocketAtStop::Admitted) {
    // The task is asked to close after what is queued, and given time to.
    ASSERT_TRUE(h.session->capture);
    EXPECT_TRUE(h.session->capture->phase.is(CapturePhase::Kind::Stopping));
    EXPECT_EQ(h.session->capture->stop_deadline, h.clock.now() + 1500ms);
    // A closed outbound queue is how the task is asked to close after draining what is queued.
    EXPECT_EQ(socket->ends.outbound.try_recv().status, runtime::RecvStatus::Closed);
    EXPECT_FALSE(socket->task->abort_requested());
    EXPECT_TRUE(logs.find(kSummary).empty());
    EXPECT_EQ(sent.size(), 2u);
    // A Normal final reason stands for the socket ending, and the next pass turns it into the
    // Stopped status.
    EXPECT_TRUE(socket->ends.final_reason
                    .try_send(DisconnectReason{DisconnectReason::Kind::Normal, 0, {}, {}, {}})
                    .queued());
    h.run_pass();
    EXPECT_EQ(sent_kinds(), (std::vector<std::string>{"status stopped"}));
  } else {
    // A socket that was never admitted is aborted rather than waited for.
    EXPECT_TRUE(!socket || socket->task->abort_requested());
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_NE(sent[2].find(R"("state":"stopped")"), std::string::npos);
  }
  EXPECT_TRUE(h.sent().empty());  // no more statuses
  EXPECT_FALSE(h.session->capture);
  EXPECT_FALSE(h.session->status_tick);
  EXPECT_FALSE(h.session->socket_events);
  EXPECT_EQ(h.tray.read(), TrayStatus::Stopped);
  const auto summary = logs.find(kSummary);
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].level, core::log::Level::Info);
  // Every count is zero because the fake capture received no audio.
  EXPECT_EQ(summary[0].text(),
            "capture audio summary playout_ms=0 mic_chunks=0 mic_late_dropped=0 "
            "mic_late_trimmed_ms=0 mic_early_dropped=0 system_chunks=0 system_late_dropped=0 "
            "system_late_trimmed_ms=0 system_early_dropped=0");
  EXPECT_TRUE(logs.find("capture failed").empty());
}

INSTANTIATE_TEST_SUITE_P(Sockets, StopTest,
                         ::testing::Values(StopCase{"WithoutSocket", SocketAtStop::None},
                                           StopCase{"BeforeAdmission", SocketAtStop::Connecting},
                                           StopCase{"AfterAdmission", SocketAtStop::Admitted}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(CaptureEndTest, AServerThatIgnoresTheCloseIsCutOffAtTheStopDeadline) {
  Capture& capture = h.begin_fake_capture();
  handle = capture.handle;
  testing::FakeSocket& socket = h.open_fake_socket(true);
  const runtime::Instant stopped_at = h.clock.now();
  stop("x", 1);
  h.sent();
  // At 1499 ms the task is still left alone, and at 1500 ms the tick aborts it.
  h.clock.advance(1499ms);
  run_capture_tick(*h.session);
  EXPECT_FALSE(socket.task->abort_requested());
  h.clock.advance(1ms);
  run_capture_tick(*h.session);
  // Aborted, but still running: the capture waits for it.
  EXPECT_TRUE(socket.task->abort_requested());
  ASSERT_TRUE(h.session->capture);
  socket.task->finish();
  // After the aborted task finishes, a later tick ends the capture and publishes Stopped.
  h.clock.advance(64ms);
  core::testing::LogCapture logs;
  run_capture_tick(*h.session);
  EXPECT_FALSE(h.session->capture);
  EXPECT_EQ(sent_kinds(), (std::vector<std::string>{"status stopped"}));
  EXPECT_EQ(logs.find(kSummary).size(), 1u);
  EXPECT_GE(h.clock.now() - stopped_at, 1500ms);
}

TEST_F(CaptureEndTest, AStopThatFailsValidationChangesNothing) {
  Capture& capture = h.begin_fake_capture();
  handle = capture.handle;
  // Generation 2 against a current generation of 1 is refused, and no state or background work
  // changes.
  stop("x", 2);
  EXPECT_EQ(h.sent(), (std::vector<std::string>{h.json(
                          refusal("x", ErrorCode::StaleGeneration, "current generation is 1"))}));
  ASSERT_TRUE(h.session->capture);
  EXPECT_FALSE(h.session->capture->phase.is(CapturePhase::Kind::Stopping));
  EXPECT_EQ(h.executor.queued(), 0u);
}

TEST_F(CaptureEndTest, AStopIsNotRefusedForAPendingPause) {
  Capture& capture = h.begin_fake_capture();
  handle = capture.handle;
  h.session->pending_pause = PendingPause{handle, "p", 0, {}, 1, std::nullopt};
  stop("x", 1);
  EXPECT_EQ(sent_kinds(), (std::vector<std::string>{"ack", "status stopping", "status stopped"}));
  EXPECT_FALSE(h.session->capture);
  EXPECT_TRUE(h.session->pending_pause);  // answered by the pause's own end
}

TEST_F(CaptureEndTest, AFailureLogsPublishesAndEnds) {
  Capture& capture = h.begin_fake_capture();
  h.open_fake_socket(true);
  testing::FakeSocket& socket = h.server->sockets.back();
  core::testing::LogCapture logs;
  // The token-shaped part of the detail must reach the log only as "[redacted]".
  on_capture_failed(*h.session, "ws-closed 4409 eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln");
  (void)capture;
  const auto failed = logs.find("capture failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, core::log::Level::Warn);
  EXPECT_EQ(failed[0].text(), R"(capture failed detail="ws-closed 4409 [redacted]")");
  EXPECT_EQ(logs.find(kSummary).size(), 1u);
  EXPECT_FALSE(h.session->capture);
  EXPECT_EQ(h.tray.read(), TrayStatus::Stopped);
  // The socket task is aborted and left to the privacy drain.
  EXPECT_TRUE(socket.task->abort_requested());
  EXPECT_EQ(h.session->background.size(), 2u);  // the task and the sources' stop
}

TEST_F(CaptureEndTest, EndingWithoutACaptureOnlyDropsThePendingStart) {
  // With no capture, `end_capture` must still clear this and send nothing.
  h.session->pending_start = PendingStart{"s", "t", "api.tavrel.example", {}, {}};
  core::testing::LogCapture logs;
  end_capture(*h.session);
  EXPECT_FALSE(h.session->pending_start);
  EXPECT_TRUE(logs.find(kSummary).empty());
  EXPECT_TRUE(h.sent().empty());
}

}  // namespace
}  // namespace zarn::host
