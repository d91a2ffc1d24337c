/*
 * Tests how the session record is built and the capture lifecycle around it. Covered are parsing
 * of the fallback variable, a fresh record's emptiness and a new capture's initial state. Also
 * covered are the loop-thread check, the playout delay learned at a capture's end and carried to
 * the next, stop handling by generation and socket state, and how socket ends finish or fail a
 * capture. Each test builds its own SessionHarness, which owns a session with fake sources, clock,
 * executor and tray.
 */
#include "session/session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/log_capture.hpp"
#include "session/capture_end.hpp"
#include "session/testing/session_fixture.hpp"

namespace zarn::host {
namespace {

using namespace std::chrono_literals;
using testing::SessionHarness;

struct FallbackCase {
  const char* name;
  std::optional<std::string> value;
  // Expected seconds: 15 for every rejected input.
  std::uint64_t seconds;
};

class SessionNoAudioFallbackTest : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(SessionNoAudioFallbackTest, ParsesOnlyPlainPositiveNumbers) {
  EXPECT_EQ(no_audio_fallback_seconds(GetParam().value), GetParam().seconds);
}

// Rejected inputs are blank, negative, leading blank, fraction, a lone "+", zero, and one past
// 2^64−1. Accepted are "+7", leading zeros and exactly 2^64−1.
INSTANTIATE_TEST_SUITE_P(
    Values, SessionNoAudioFallbackTest,
    ::testing::Values(FallbackCase{"Unset", std::nullopt, 15}, FallbackCase{"Empty", "", 15},
                      FallbackCase{"Zero", "0", 15}, FallbackCase{"Negative", "-5", 15},
                      FallbackCase{"LeadingBlank", " 7", 15}, FallbackCase{"Fraction", "7.5", 15},
                      FallbackCase{"LonePlus", "+", 15},
                      FallbackCase{"OneAboveMax", "18446744073709551616", 15},
                      FallbackCase{"Plus", "+7", 7}, FallbackCase{"LeadingZeros", "0007", 7},
                      FallbackCase{"Max", "18446744073709551615", 18446744073709551615u}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// Every slot, receiver and timer is empty, both lists are empty, and nothing is learned or
// accepted yet.
TEST(SessionRecord, AFreshSessionHoldsNothing) {
  SessionHarness h;
  const Session& s = *h.session;
  EXPECT_FALSE(s.capture || s.pending_start || s.pending_pause || s.drain || s.device_open_job ||
               s.inventory_job || s.diagnostics_job);
  for (SourceChannel channel : kSourceChannels) {
    EXPECT_FALSE(s.rebind_jobs[channel] || s.source_events[channel]) << to_string(channel);
  }
  EXPECT_FALSE(s.socket_events || s.socket_end || s.routing || s.status_tick);
  EXPECT_TRUE(s.background.empty());
  EXPECT_TRUE(s.abandoned.empty());
  EXPECT_EQ(s.learned_playout_delay, 0u);
  EXPECT_FALSE(s.hello_accepted);
}

// A new capture starts paused at privacy generation 1 with no changes, gate epoch 0, in the
// Starting phase. Its capture tick is due 128 ms after start, both stages start now, and both
// channels' receivers exist.
TEST(SessionRecord, ABegunCaptureStartsPausedAtGenerationOne) {
  SessionHarness h;
  const runtime::Instant start = h.clock.now();
  Capture& capture = h.begin_fake_capture();
  EXPECT_TRUE(capture.privacy.paused());
  EXPECT_EQ(capture.privacy.generation(), 1u);
  EXPECT_EQ(capture.privacy.changes(), 0u);
  EXPECT_TRUE(capture.phase.is(CapturePhase::Kind::Starting));
  EXPECT_EQ(capture.privacy.gate()->snapshot().epoch, 0u);
  EXPECT_TRUE(capture.privacy.gate()->is_paused());
  EXPECT_EQ(capture.capture_tick.due(), start + 128ms);
  // The handle is 36 characters long.
  EXPECT_EQ(capture.handle.size(), 36u);
  EXPECT_EQ(capture.stage(SourceChannel::Mic).started_at, start);
  EXPECT_EQ(capture.stage(SourceChannel::System).started_at, start);
  EXPECT_TRUE(h.session->source_events[SourceChannel::Mic] &&
              h.session->source_events[SourceChannel::System]);
}

// Skipped where thread checks are compiled out. Calling offer_tray_status from a second thread
// must abort with the checker's message.
TEST(SessionRecordDeathTest, AJobThatTouchesTheSessionOffTheLoopThreadIsCaught) {
  if (!runtime::kThreadChecksEnabled) GTEST_SKIP() << "checks are compiled out of this build";
  SessionHarness h;
  h.accept_hello();  // binds the session to this thread
  EXPECT_DEATH(
      {
        std::thread job([&h] { offer_tray_status(*h.session, TrayStatus::Stopped); });
        job.join();
      },
      "does not own this object");
}

struct LearnedCase {
  const char* name;
  // Playout delay in samples at 16 kHz, so 320 samples are 20 ms.
  std::uint64_t delay;
  std::optional<std::uint64_t> mic_margin;
  std::optional<std::uint64_t> system_margin;
  std::uint64_t learned;
};

class SessionLearnedDelayTest : public ::testing::TestWithParam<LearnedCase> {};

// Learned delay = delay − (smallest margin − 320), never below 0. A smallest margin under 320
// changes nothing. SmallestOfTwo: 4000 − (700 − 320) = 3620. OneMargin: 4000 − (1320 − 320) =
// 3000. BelowTwentyMs: 300 < 320, so 4000. NeverNegative: 100 − 4680 gives 0.
TEST_P(SessionLearnedDelayTest, KeepsTwentyMillisecondsOfTheSmallestMargin) {
  SessionHarness h;
  Capture& capture = h.begin_fake_capture();
  capture.playout_delay = GetParam().delay;
  capture.stage(SourceChannel::Mic).minimum_margin = GetParam().mic_margin;
  capture.stage(SourceChannel::System).minimum_margin = GetParam().system_margin;
  EXPECT_EQ(learned_playout_delay(capture), GetParam().learned);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionLearnedDelayTest,
    ::testing::Values(LearnedCase{"SmallestOfTwo", 4000, 1000, 700, 3620},
                      LearnedCase{"NoMargin", 4000, std::nullopt, std::nullopt, 4000},
                      LearnedCase{"OneMargin", 4000, std::nullopt, 1320, 3000},
                      LearnedCase{"BelowTwentyMs", 4000, 300, 5000, 4000},
                      LearnedCase{"NeverNegative", 100, 5000, std::nullopt, 0}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(SessionRecord, TheNextCaptureStartsWithTheLearnedDelay) {
  SessionHarness h;
  Capture& first = h.begin_fake_capture();
  first.playout_delay = 4000;
  first.stage(SourceChannel::Mic).minimum_margin = 1000;
  first.stage(SourceChannel::System).minimum_margin = 700;
  core::testing::LogCapture logs;
  // Ending the capture stores the learned 3620 on the session and logs the summary with
  // playout_ms=250, which is 4000 samples at 16 kHz.
  end_capture(*h.session);
  EXPECT_EQ(h.session->learned_playout_delay, 3620u);
  const auto summary = logs.find("capture audio summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].text(),
            "capture audio summary playout_ms=250 mic_chunks=0 mic_late_dropped=0 "
            "mic_late_trimmed_ms=0 mic_early_dropped=0 system_chunks=0 system_late_dropped=0 "
            "system_late_trimmed_ms=0 system_early_dropped=0");
  Capture& second = h.begin_fake_capture();
  // The next capture starts at 3620 samples and logs 226 ms, since 3620 / 16 = 226.25 is
  // truncated.
  EXPECT_EQ(second.playout_delay, 3620u);
  const auto learned = logs.find("capture starts with the playout delay the last capture learned");
  ASSERT_EQ(learned.size(), 1u);
  EXPECT_EQ(learned[0].text(),
            "capture starts with the playout delay the last capture learned playout_ms=226");
}

TEST(SessionRecord, TheFirstCaptureLogsNoLearnedDelay) {
  SessionHarness h;
  core::testing::LogCapture logs;
  h.begin_fake_capture();
  // With no delay learned yet, the line is not logged.
  EXPECT_TRUE(logs.find("capture starts with the playout delay the last capture learned").empty());
}

class SessionStopTest : public ::testing::Test {
 protected:
  // Sends a stop with request id "s" for the current capture's handle and the given generation.
  void stop(std::uint64_t generation) {
    stop_capture(*h.session, "s", h.session->capture->handle, generation);
  }
  SessionHarness h;
};

// Without an admitted socket, stop answers with an ack for generation 1 followed by the stopping
// and stopped statuses. It ends the capture within the call, asks the socket task to abort, and
// sets the tray to Stopped.
TEST_F(SessionStopTest, BeforeAdmissionTheCaptureEndsWithinTheCommand) {
  h.begin_fake_capture();
  testing::FakeSocket& socket = h.open_fake_socket(false);
  core::testing::LogCapture logs;
  stop(1);
  Ack ack;
  ack.request_id = "s";
  ack.ok = true;
  ack.generation = 1;
  EXPECT_EQ(testing::summarize(h.sent()),
            (std::vector<std::string>{h.json(ack), "status:stopping", "status:stopped"}));
  EXPECT_FALSE(h.session->capture);
  EXPECT_TRUE(socket.task->abort_requested());
  EXPECT_EQ(logs.find("stop requested").size(), 1u);
  EXPECT_EQ(logs.find("capture audio summary").size(), 1u);
  EXPECT_EQ(h.tray.read(), TrayStatus::Stopped);
}

// With an admitted socket, the capture enters Stopping with a 1.5 s deadline and the task is not
// aborted. The outbound queue is closed at both ends.
TEST_F(SessionStopTest, AnAdmittedSocketGetsToCloseFirst) {
  h.begin_fake_capture();
  testing::FakeSocket& socket = h.open_fake_socket(true);
  stop(1);
  ASSERT_TRUE(h.session->capture);
  EXPECT_TRUE(h.session->capture->phase.is(CapturePhase::Kind::Stopping));
  EXPECT_EQ(h.session->capture->stop_deadline, h.clock.now() + 1500ms);
  EXPECT_FALSE(socket.task->abort_requested());
  // Later frames are refused at once; the task sees its queue end.
  EXPECT_EQ(h.session->capture->socket->outbound.try_send(OutboundAudio{}).status,
            runtime::SendStatus::Closed);
  EXPECT_EQ(socket.ends.outbound.try_recv().status, runtime::RecvStatus::Closed);
  // Its end, while stopping, ends the capture quietly.
  EXPECT_TRUE(socket.ends.final_reason.try_send(DisconnectReason{}).queued());
  // The final reason arriving while stopping ends the capture with no failure.
  ASSERT_FALSE(h.run_pass());
  EXPECT_FALSE(h.session->capture);
}

// Generation 2 against the current 1 is refused with StaleGeneration and the current generation in
// the detail. Nothing else is sent and the capture continues.
TEST_F(SessionStopTest, AWrongGenerationIsRefusedAndTheCaptureGoesOn) {
  h.begin_fake_capture();
  stop(2);
  Ack refused;
  refused.request_id = "s";
  refused.code = ErrorCode::StaleGeneration;
  refused.detail = "current generation is 1";
  EXPECT_EQ(h.sent(), (std::vector<std::string>{h.json(refused)}));
  EXPECT_TRUE(h.session->capture);
}

// A pending pause does not block the stop, and its slot stays until its barrier answers.
TEST_F(SessionStopTest, APendingPauseDoesNotRefuseAStop) {
  h.begin_fake_capture();
  testing::ManualTask barrier;
  PendingPause pause;
  pause.barrier = runtime::JoinHandle<bool>(
      barrier.task(), runtime::OneShot<runtime::JoinResult<bool>>::make().receiver);
  h.session->pending_pause = std::move(pause);
  stop(1);
  EXPECT_FALSE(h.session->capture);
  EXPECT_TRUE(h.session->pending_pause);  // answered later by its barrier
}

// An eviction ends the capture and logs the close code and kind as the outcome, with no "capture
// failed" line.
TEST(SessionSocket, AServerEndOfTheSessionEndsTheCaptureWithoutFailure) {
  SessionHarness h;
  h.begin_fake_capture();
  h.open_fake_socket(true);
  core::testing::LogCapture logs;
  DisconnectReason evicted;
  evicted.kind = DisconnectReason::Kind::Evicted;
  on_socket_event(*h.session, evicted);
  EXPECT_FALSE(h.session->capture);
  const auto ended = logs.find("server ended the session");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].text(), R"(server ended the session outcome="ws-closed 4410 evicted")");
  EXPECT_TRUE(logs.find("capture failed").empty());
}

// A connect failure fails the capture. The detail is "connect: <class>: <detail>" with the dotted
// segment redacted.
TEST(SessionSocket, ADialFailureFailsTheCaptureWithTheRedactedReason) {
  SessionHarness h;
  h.begin_fake_capture();
  h.open_fake_socket(false);
  core::testing::LogCapture logs;
  DisconnectReason reason;
  reason.kind = DisconnectReason::Kind::Connect;
  reason.connect_class = "tls-failed";
  reason.detail = "bad eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln";
  on_socket_task_ended(*h.session, reason);
  EXPECT_FALSE(h.session->capture);
  const auto failed = logs.find("capture failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].text(), R"(capture failed detail="connect: tls-failed: bad [redacted]")");
}

// Dropping the final-reason sender unused ends the capture as if the socket had closed, with a
// warning logged.
TEST(SessionSocket, ATaskEndingWithoutAReasonCountsAsASocketError) {
  SessionHarness h;
  h.begin_fake_capture();
  testing::FakeSocket& socket = h.open_fake_socket(false);
  core::testing::LogCapture logs;
  socket.ends.final_reason.release();
  ASSERT_FALSE(h.run_pass());  // the event queue is still open; the final queue closed
  EXPECT_EQ(logs.find("socket task ended without a close; treating it as one").size(), 1u);
  EXPECT_FALSE(h.session->capture);
}

// The connect request has no port and is not insecure. It carries the capture handle, host
// incarnation, mic name and softphone flag, and shares the capture's privacy gate.
TEST(SessionSocket, TheConnectRequestNamesTheCaptureAndNeverAPort) {
  SessionHarness h;
  Capture& capture = h.begin_fake_capture();
  testing::FakeSocket& socket = h.open_fake_socket(false);
  EXPECT_EQ(socket.request.endpoint.host, "api.tavrel.example");
  EXPECT_FALSE(socket.request.endpoint.port);
  EXPECT_FALSE(socket.request.endpoint.insecure);
  EXPECT_EQ(socket.request.capture, capture.handle);
  EXPECT_EQ(socket.request.host_incarnation, h.incarnation());
  EXPECT_EQ(socket.request.mic_name, "Fake");
  EXPECT_TRUE(socket.request.softphone_found);
  EXPECT_EQ(socket.ends.gate, capture.privacy.gate());
}

}  // namespace
}  // namespace zarn::host
