/*
 * Tests the session loop against a SessionHarness whose manual clock, executor, stdin queue,
 * outbox and tray stand around one Session. Most tests call poll_session_events through poll() and
 * record only the kind of each event, clearing state-based sources by hand so the next source can
 * show. Others run whole passes, dispatch single events or run run_host_loop to an exit. The exit
 * tests check each exit case for the teardown: no capture, tray Stopped, one audio summary and
 * nothing sent to the page. Timer tests trace PeriodicTimer's Burst and Delay modes through the
 * capture and status ticks.
 */
#include "session/loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include "core/testing/log_capture.hpp"
#include "session/background_work.hpp"
#include "session/capture_tick.hpp"
#include "session/drain.hpp"
#include "session/testing/session_fixture.hpp"

namespace zarn::host {
namespace {

using namespace std::chrono_literals;
using Kind = SessionEventKind;
using testing::ManualTask;
using testing::SessionHarness;

// A hello page frame; handling it sends a presence and an acknowledgement, the two entries several
// tests count.
constexpr const char* kHello =
    R"({"type":"tavrel.hello","request_id":"1","protocol":2,"app_version":"9"})";

class SessionLoopTest : public ::testing::Test {
 protected:
  // The wait is taken to begin now, so drain_tick_due's 10 ms fallback lies in the future and a
  // pending drain ticks here only at its deadline or while a completed drain's answers wait.
  std::optional<SessionEvent> poll() {
    Session& s = *h.session;
    return poll_session_events(s, s.now(), drain_tick_due(s, s.now()));
  }
  // Polls until nothing is ready, recording each kind (without running handlers).
  std::vector<Kind> poll_all() {
    std::vector<Kind> kinds;
    while (auto event = poll()) kinds.push_back(kind_of(*event));
    return kinds;
  }
  SessionHarness h;
};

// With no capture, jobs or drain, no source is timed, so the nearest deadline is kNoDeadline.
TEST_F(SessionLoopTest, AFreshSessionWaitsOnlyOnStdinAndTheOutbox) {
  EXPECT_FALSE(poll());
  EXPECT_EQ(next_session_deadline(*h.session, drain_tick_due(*h.session, h.clock.now())),
            runtime::kNoDeadline);
  h.frame(kHello);
  auto event = poll();
  ASSERT_TRUE(event);
  EXPECT_EQ(kind_of(*event), Kind::Stdin);
  h.session->host_io->fail();
  // The failed outbox outranks everything and stays ready once polled, so this poll and the next
  // both return OutboxClosed.
  ASSERT_TRUE(poll());
  EXPECT_EQ(kind_of(*poll()), Kind::OutboxClosed);
}

// Every source except OutboxClosed is made ready at once; each poll must return the highest-ranked
// one still ready.
TEST_F(SessionLoopTest, SourcesArePolledInTheirFixedOrder) {
  Session& s = *h.session;
  h.begin_fake_capture();
  h.clock.advance(1s);  // both the capture tick and the status tick are due
  // A drain whose deadline is now is due at once under poll()'s drain_tick_due.
  s.drain = Drain{{}, h.clock.now(), false};

  // The jobs' deadlines lie 10 s ahead; run_all below completes them, so their Done events are
  // ready through completion, not timeout.
  s.inventory_job =
      InventoryJob{{"i"}, h.clock.now() + 10s, spawn_blocking(h.executor, [](std::stop_token) {
                     return Inventory{};
                   })};
  s.diagnostics_job =
      DiagnosticsJob{{"d"}, h.clock.now() + 10s, spawn_blocking(h.executor, [](std::stop_token) {
                       return std::string("{}");
                     })};
  s.device_open_job =
      DeviceOpenJob{spawn_blocking(h.executor, [](std::stop_token) { return SetupOutcome{}; }),
                    std::make_shared<std::atomic<bool>>(false)};
  PendingPause pause;
  pause.barrier = spawn_blocking(h.executor, [](std::stop_token) { return true; });
  s.pending_pause = std::move(pause);
  h.executor.run_all();
  // Re-open jobs that never end, past their deadlines.
  for (std::optional<RebindJob>& slot : s.rebind_jobs) {
    // These are spawned after run_all, so they never run; their readiness comes only from the
    // deadline set to now.
    slot = RebindJob{spawn_blocking(h.executor, [](std::stop_token) { return SetupOutcome{}; }),
                     std::make_shared<std::atomic<bool>>(false), h.clock.now()};
  }
  h.frame(kHello);
  // Each queue source gets exactly one item, so it is ready once and then empty.
  auto [socket_tx, socket_rx] = runtime::BoundedQueue<SocketEvent>::make(8);
  EXPECT_TRUE(socket_tx.try_send(SocketAdmitted{}).queued());
  s.socket_events.emplace(std::move(socket_rx));
  auto [end_tx, end_rx] = runtime::BoundedQueue<DisconnectReason>::make(1);
  EXPECT_TRUE(end_tx.try_send(DisconnectReason{}).queued());
  s.socket_end.emplace(std::move(end_rx));
  EXPECT_TRUE(h.mic_events.try_send(audio::AudioEvent::gap(1)).queued());
  EXPECT_TRUE(h.system_events.try_send(audio::AudioEvent::gap(2)).queued());
  auto [routing_tx, routing_rx] = runtime::BoundedQueue<RoutingEvent>::make(256);
  EXPECT_TRUE(routing_tx.try_send(RoutingEvent{}).queued());
  s.routing.emplace(std::move(routing_rx));

  std::vector<Kind> order;
  while (auto event = poll()) {
    order.push_back(kind_of(*event));
    // Sources whose readiness is a state are cleared by their handlers; do it here.
    switch (kind_of(*event)) {
      case Kind::DrainTick:
        s.drain.reset();
        break;
      case Kind::InventoryDone:
        s.inventory_job.reset();
        break;
      case Kind::DiagnosticsDone:
        s.diagnostics_job.reset();
        break;
      case Kind::DevicesOpened:
        s.device_open_job.reset();
        break;
      case Kind::MicRebindDone:
        s.rebind_jobs[SourceChannel::Mic].reset();
        break;
      case Kind::SystemRebindDone:
        s.rebind_jobs[SourceChannel::System].reset();
        break;
      case Kind::PauseBarrierDone:
        s.pending_pause.reset();
        break;
      case Kind::CaptureTick:
        s.capture.reset();
        break;  // it would catch up
      default:
        break;
    }
  }
  // OutboxClosed is absent because the outbox never failed; StatusTick still fires last because
  // its timer is the session's, not the capture's.
  EXPECT_EQ(order,
            (std::vector<Kind>{Kind::DrainTick, Kind::InventoryDone, Kind::DiagnosticsDone,
                               Kind::DevicesOpened, Kind::MicRebindDone, Kind::SystemRebindDone,
                               Kind::PauseBarrierDone, Kind::Stdin, Kind::Socket,
                               Kind::SocketTaskEnded, Kind::MicSource, Kind::SystemSource,
                               Kind::Routing, Kind::CaptureTick, Kind::StatusTick}));
}

// A SocketAdmitted and a hello are ready together; Stdin ranks before Socket, so the first pass
// sends the two hello entries while the socket stays Connecting, and only the second pass admits
// it.
TEST_F(SessionLoopTest, APageFrameGoesBeforeASocketEvent) {
  h.begin_fake_capture();
  testing::FakeSocket& socket = h.open_fake_socket(false);
  EXPECT_TRUE(socket.ends.events.try_send(SocketAdmitted{}).queued());
  h.frame(kHello);
  ASSERT_FALSE(h.run_pass());
  EXPECT_EQ(h.sent().size(), 2u);  // presence and ack
  EXPECT_EQ(h.session->capture->socket->state, SocketLink::State::Connecting);
  ASSERT_FALSE(h.run_pass());
  EXPECT_EQ(h.session->capture->socket->state, SocketLink::State::Admitted);
}

// Two frames are queued but one pass handles one event, so only one hello's two entries are sent
// and one frame stays queued.
TEST_F(SessionLoopTest, OnePassHandlesExactlyOneEvent) {
  h.frame(kHello);
  h.frame(kHello);
  ASSERT_FALSE(h.run_pass());
  EXPECT_EQ(h.sent().size(), 2u);
  EXPECT_EQ(h.session->stdin_events.size(), 1u);
}

// trigger prepares the harness, exit is the code run_host_loop must return, and level with
// log_text describe the loop's first log record.
struct ExitCase {
  const char* name;
  std::function<void(SessionHarness&)> trigger;
  core::ExitCode exit;
  core::log::Level level;
  std::string log_text;  // empty: no log line of the loop
};

class SessionLoopExitTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(SessionLoopExitTest, EndsWithItsCodeAfterTearingDown) {
  SessionHarness h;
  h.begin_fake_capture();
  core::testing::LogCapture logs;
  GetParam().trigger(h);
  EXPECT_EQ(run_host_loop(*h.session), GetParam().exit);
  if (!GetParam().log_text.empty()) {
    const auto records = logs.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().level, GetParam().level);
    EXPECT_EQ(records.front().target, "tavrel_host::session");
    EXPECT_EQ(records.front().text(), GetParam().log_text);
  }
  // The teardown ran: no capture, the tray shows Stopped, the page got nothing.
  EXPECT_FALSE(h.session->capture);
  EXPECT_EQ(h.tray.read(), TrayStatus::Stopped);
  // begin_fake_capture gave a capture, so the teardown must log its audio summary exactly once.
  EXPECT_EQ(logs.find("capture audio summary").size(), 1u);
  EXPECT_TRUE(h.sent().empty());
}

// The end of input, whether as a StdinEof item or as a released queue, exits Clean; a framing
// error and a failed outbox exit Fatal, the latter with no log line checked.
INSTANTIATE_TEST_SUITE_P(
    Exits, SessionLoopExitTest,
    ::testing::Values(
        ExitCase{"EndOfInput",
                 [](SessionHarness& h) { EXPECT_TRUE(h.stdin.try_send(StdinEof{}).queued()); },
                 core::ExitCode::Clean, core::log::Level::Info,
                 "stdin closed; stopping everything"},
        ExitCase{"StdinQueueClosed", [](SessionHarness& h) { h.stdin.release(); },
                 core::ExitCode::Clean, core::log::Level::Info,
                 "stdin closed; stopping everything"},
        ExitCase{"FramingError",
                 [](SessionHarness& h) {
                   // The frame size is above the limit named in the expected log text, 1048576
                   // bytes.
                   EXPECT_TRUE(
                       h.stdin.try_send(StdinFramingError{frame_too_large(2000000)}).queued());
                 },
                 core::ExitCode::Fatal, core::log::Level::Error,
                 "fatal native messaging framing error error=native messaging frame of 2000000 "
                 "bytes exceeds the 1048576-byte limit"},
        ExitCase{"OutboxFailed",
                 [](SessionHarness& h) {
                   h.frame(kHello);  // never handled
                   h.session->host_io->fail();
                 },
                 core::ExitCode::Fatal, core::log::Level::Info, ""}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// OutboxClosed ranks 1 and Stdin 11, so the loop exits before either hello is taken: no command is
// logged and both frames stay queued.
TEST(SessionLoopExit, AnOutboxFailureLeavesQueuedFramesUnhandled) {
  SessionHarness h;
  core::testing::LogCapture logs;
  h.frame(kHello);
  h.frame(kHello);
  h.session->host_io->fail();
  EXPECT_EQ(run_host_loop(*h.session), core::ExitCode::Fatal);
  EXPECT_TRUE(logs.find("command").empty());
  EXPECT_EQ(h.session->stdin_events.size(), 2u);
}

// One drain tick: the loop's wait began 10 ms ago.
std::optional<core::ExitCode> drain_tick(Session& s) {
  const runtime::Instant now = s.now();
  // Moving the wait's start back one drain period puts the fallback due at now, so a tick is due
  // whenever a drain is pending, whatever its deadline.
  auto event = poll_session_events(s, now, drain_tick_due(s, now - kDrainTickPeriod));
  if (!event || kind_of(*event) != Kind::DrainTick) {
    ADD_FAILURE() << "no drain tick";
    return std::nullopt;
  }
  // Runs the drain tick handler; no exit code means the drain is still waiting.
  return dispatch_session_event(s, std::move(*event));
}

TEST(SessionLoopExit, ADrainThatCannotProveItselfEndsTheHost) {
  SessionHarness h;
  h.accept_hello();
  ManualTask stuck;
  // The task never finishes unless aborted, so the drain can never prove itself complete.
  h.session->background.push_back(stuck.task());
  // A reconcile whose incarnations match the accepted hello arms a drain, as the assertion below
  // confirms.
  h.frame(R"({"type":"tavrel.reconcile","request_id":"r","capture":"c","query_incarnation":")" +
          h.incarnation() + R"(","incarnation":")" + h.incarnation() + "\"}");
  core::testing::LogCapture logs;
  ASSERT_FALSE(h.run_pass());
  ASSERT_TRUE(h.session->drain);
  const runtime::Instant armed = h.clock.now();
  // The due instant is the earlier of the wait start plus 10 ms and the 1.5 s deadline: at armed
  // that gives armed + 10 ms, at armed + 1495 ms the deadline armed + 1500 ms wins over armed +
  // 1505 ms.
  EXPECT_EQ(drain_tick_due(*h.session, armed), armed + 10ms);
  EXPECT_EQ(drain_tick_due(*h.session, armed + 1495ms), armed + 1500ms);
  // Drain ticks find the task still running until the deadline.
  for (int i = 0; i < 149; ++i) {
    h.clock.advance(10ms);
    ASSERT_FALSE(drain_tick(*h.session)) << i;
  }
  EXPECT_TRUE(h.sent().empty());
  h.clock.advance(10ms);  // 1.5 s after the drain was armed
  EXPECT_EQ(drain_tick(*h.session), core::ExitCode::Fatal);
  const auto errors = logs.find("privacy drain timed out; exiting without drain proof");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].text(),
            "privacy drain timed out; exiting without drain proof reason=privacy-drain-timeout");
  // The refusal answers the reconcile's request id "r" with Failed and the timeout reason.
  Ack refused;
  refused.request_id = "r";
  refused.code = ErrorCode::Failed;
  refused.detail = "privacy-drain-timeout; host exiting without drain proof";
  EXPECT_EQ(h.sent(), (std::vector<std::string>{h.json(refused)}));
  EXPECT_TRUE(stuck.abort_requested());  // the teardown aborts what is left
}

TEST_F(SessionLoopTest, CaptureTicksCatchUpOneBlockPerPass) {
  Capture& capture = h.begin_fake_capture();
  const runtime::Instant start = h.clock.now();
  h.clock.advance(127ms);
  EXPECT_FALSE(poll());
  // Only the capture is timed before its first tick at start + 128 ms, so that is the nearest
  // deadline; one more millisecond makes it due.
  EXPECT_EQ(next_session_deadline(*h.session, runtime::kNoDeadline), start + 128ms);
  h.clock.advance(1ms);
  ASSERT_FALSE(h.run_pass());
  // Each capture tick advances both channels' stage cursors by one block of 1024.
  EXPECT_EQ(capture.stage(SourceChannel::Mic).cursor, 1024u);
  EXPECT_EQ(capture.stage(SourceChannel::System).cursor, 1024u);

  // The loop falls 300 ms behind: the ticks due at 192, 256, 320 and 384 ms fire one
  // per pass, back to back; none is skipped.
  h.clock.advance(300ms);
  int ticks = 0;
  while (auto event = poll()) {
    ASSERT_EQ(kind_of(*event), Kind::CaptureTick);
    ASSERT_FALSE(dispatch_session_event(*h.session, std::move(*event)));
    ++ticks;
  }
  EXPECT_EQ(ticks, 4);
  EXPECT_EQ(capture.stage(SourceChannel::Mic).cursor, 5u * 1024u);
  EXPECT_EQ(capture.stage(SourceChannel::System).cursor, 5u * 1024u);
  // After the tick due at 384 ms, Burst moves the due time one 64 ms period on to 448 ms, past the
  // clock's 428 ms, so polling stops.
  EXPECT_EQ(capture.capture_tick.due(), start + 448ms);
}

TEST_F(SessionLoopTest, ALateStatusTickDelaysTheNextInsteadOfCatchingUp) {
  h.begin_fake_capture();
  h.session->capture.reset();  // the status tick alone
  const runtime::Instant start = h.clock.now();
  h.clock.advance(3500ms);
  // Three periods have passed, yet Delay fires only once and sets the next due one period after
  // the late firing: 3500 + 1000 = 4500 ms.
  EXPECT_EQ(poll_all(), (std::vector<Kind>{Kind::StatusTick}));
  EXPECT_EQ(h.session->status_tick->due(), start + 4500ms);
  h.clock.advance(999ms);
  EXPECT_TRUE(poll_all().empty());
  h.clock.advance(1ms);
  EXPECT_EQ(poll_all(), (std::vector<Kind>{Kind::StatusTick}));
  EXPECT_EQ(h.session->status_tick->due(), start + 5500ms);
}

// Fired exactly at its due time, a Delay timer's next due time is still whole seconds from start,
// so on-time ticks never drift.
TEST_F(SessionLoopTest, AStatusTickOnTimeKeepsItsSchedule) {
  h.begin_fake_capture();
  h.session->capture.reset();
  const runtime::Instant start = h.clock.now();
  for (int i = 1; i <= 3; ++i) {
    h.clock.advance(1s);
    EXPECT_EQ(poll_all(), (std::vector<Kind>{Kind::StatusTick}));
    EXPECT_EQ(h.session->status_tick->due(), start + (i + 1) * 1s);
  }
}

TEST_F(SessionLoopTest, StatusTicksShowTheCaptureInTheTray) {
  h.begin_fake_capture();
  h.clock.advance(1s);
  while (auto event = poll()) ASSERT_FALSE(dispatch_session_event(*h.session, std::move(*event)));
  EXPECT_EQ(h.tray.read(), TrayStatus::Reconnecting);
}

TEST_F(SessionLoopTest, CaptureTicksDoNothingWhileAnEmergencyDrainIsPending) {
  Capture& capture = h.begin_fake_capture();
  // The drain's deadline lies 1.5 s ahead and the task below keeps it pending past the 128 ms
  // capture tick.
  h.session->drain = Drain{{}, h.clock.now() + 1500ms, true};
  h.session->background.push_back(ManualTask().task());  // keeps the drain pending
  h.clock.advance(128ms);
  run_capture_tick(*h.session);
  // The tick is due but the pending drain stops it from moving the cursor.
  EXPECT_EQ(capture.stage(SourceChannel::Mic).cursor, 0u);
}

// At the stop deadline a tick aborts the socket task, but the capture ends only on a tick after
// that task has finished, however many ticks pass first.
TEST_F(SessionLoopTest, AStoppingCaptureEndsOnTheFirstTickAfterItsSocketTaskFinished) {
  Capture& capture = h.begin_fake_capture();
  testing::FakeSocket& socket = h.open_fake_socket(true);
  core::testing::LogCapture logs;
  capture.phase = CapturePhase::of(CapturePhase::Kind::Stopping);
  capture.stop_deadline = h.clock.now() + 1500ms;
  h.clock.advance(1500ms);
  run_capture_tick(*h.session);
  EXPECT_TRUE(socket.task->abort_requested());
  ASSERT_TRUE(h.session->capture);  // the aborted task has not finished yet
  h.clock.advance(64ms);
  run_capture_tick(*h.session);
  ASSERT_TRUE(h.session->capture);
  socket.task->finish();
  run_capture_tick(*h.session);
  EXPECT_FALSE(h.session->capture);
  // Ending the capture drops the status tick as well and logs the audio summary once.
  EXPECT_FALSE(h.session->status_tick);
  EXPECT_EQ(logs.find("capture audio summary").size(), 1u);
}

// The token deadline is 10 s ahead: a tick at 9999 ms keeps the capture, one at 10000 ms fails it
// with the upstream disconnect reason in the detail.
TEST_F(SessionLoopTest, AMissedTokenFailsTheCaptureOnTheFirstTickAtTheDeadline) {
  Capture& capture = h.begin_fake_capture();
  DisconnectReason upstream;
  upstream.kind = DisconnectReason::Kind::Upstream;
  capture.phase = CapturePhase::awaiting_token(h.clock.now() + 10s, upstream);
  core::testing::LogCapture logs;
  h.clock.advance(9999ms);
  run_capture_tick(*h.session);
  ASSERT_TRUE(h.session->capture);
  h.clock.advance(1ms);
  run_capture_tick(*h.session);
  EXPECT_FALSE(h.session->capture);
  const auto failed = logs.find("capture failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].text(),
            R"(capture failed detail="ws-closed 1011 upstream; no tavrel.token within 10s")");
}

// Releasing the sender closes the socket event queue; the pass takes its none item and drops that
// source, while the separate socket-end queue stays.
TEST_F(SessionLoopTest, AClosedSocketEventQueueIsRemoved) {
  h.begin_fake_capture();
  testing::FakeSocket& socket = h.open_fake_socket(false);
  socket.ends.events.release();
  ASSERT_FALSE(h.run_pass());
  EXPECT_FALSE(h.session->socket_events);
  EXPECT_TRUE(h.session->socket_end);
}

TEST_F(SessionLoopTest, AbandonedJobsBecomeBackgroundJobsThatReleaseTheirOutcome) {
  Session& s = *h.session;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto stops = std::make_shared<int>(0);
  s.abandoned.push_back(AbandonedJob{
      spawn_blocking(h.executor,
                     [stops](std::stop_token) {
                       SetupOutcome outcome;
                       outcome.sides[SourceChannel::Mic] =
                           std::move(testing::fake_opened(SourceKind::Capture, "m", stops).opened);
                       return outcome;
                     }),
      cancel});
  // spawn_deferred_tasks moves each abandoned job into the background list.
  spawn_deferred_tasks(s);
  EXPECT_TRUE(s.abandoned.empty());
  ASSERT_EQ(s.background.size(), 1u);
  h.executor.run_all();
  // Running the job releases the source its outcome opened and sets its cancel flag.
  EXPECT_EQ(*stops, 1);  // the source the abandoned job opened was released
  EXPECT_TRUE(cancel->load());
  // The finished background task is removed on the next call.
  spawn_deferred_tasks(s);
  EXPECT_TRUE(s.background.empty());
}

TEST_F(SessionLoopTest, PageCommandsWaitWhileTheOutboxLacksRoomForTheirAnswers) {
  Session& s = *h.session;
  // The loop queues kOutboxCapacity - 3 entries, leaving three free slots, one fewer than
  // kPageCommandMaxEntries.
  for (std::size_t i = 0; i + kPageCommandMaxEntries - 1 < kOutboxCapacity; ++i) {
    s.host_io->route(std::nullopt, "queued");
  }
  h.frame(kHello);
  EXPECT_FALSE(poll());  // the hello stays in the stdin queue; nothing fails
  EXPECT_FALSE(s.host_io->failed());
  // The loop then sleeps: the held frame must not wake it, however often it looks.
  for (int pass = 0; pass < 3; ++pass) {
    watch_session_events(s);
    EXPECT_FALSE(s.waker.poll()) << pass;
    EXPECT_FALSE(poll());
  }

  // Reading one entry frees a fourth slot, which wakes the waker and lets the hello be taken and
  // handled without failing the outbox.
  ASSERT_EQ(h.outbox.try_recv().status, runtime::RecvStatus::Received);  // the page reads one
  EXPECT_TRUE(s.waker.poll());
  auto event = poll();
  ASSERT_TRUE(event);
  EXPECT_EQ(kind_of(*event), Kind::Stdin);
  EXPECT_FALSE(dispatch_session_event(s, std::move(*event)));
  EXPECT_FALSE(s.host_io->failed());
}

// Even with the outbox full, StdinEof is taken at once, since the end of input never waits for
// room.
TEST_F(SessionLoopTest, TheEndOfInputIsNotHeldBackByAFullOutbox) {
  Session& s = *h.session;
  for (std::size_t i = 0; i < kOutboxCapacity; ++i) s.host_io->route(std::nullopt, "queued");
  EXPECT_TRUE(h.stdin.try_send(StdinEof{}).queued());
  auto event = poll();
  ASSERT_TRUE(event);
  EXPECT_EQ(kind_of(*event), Kind::Stdin);
}

// One pass per page command kind, with a live capture and socket, checking after each pass that
// sent() holds no more than kPageCommandMaxEntries entries.
TEST_F(SessionLoopTest, NoPageCommandProducesMoreAnswersThanTheLoopMakesRoomFor) {
  h.accept_hello();
  Capture& capture = h.begin_fake_capture();
  h.open_fake_socket(false);
  const std::string handle = capture.handle;
  const std::string inc = h.incarnation();
  const std::vector<std::string> commands = {
      kHello,
      R"({"type":"tavrel.list_devices","request_id":"l"})",
      R"({"type":"tavrel.diagnostics","request_id":"d"})",
      h.gated(
          R"("type":"tavrel.start","request_id":"s","session_id":")"
          R"(6ba7b810-9dad-41d1-80b4-00c04fd430c8","token":"t","api_host":"api.tavrel.example",)"
          R"("paused":true)"),
      h.gated(R"("type":"tavrel.token","request_id":"t","capture":")" + handle +
              R"(","token":"t")"),
      h.gated(R"("type":"tavrel.pause","request_id":"p","capture":")" + handle +
              R"(","generation":1,"floor_revision":1)"),
      h.gated(R"("type":"tavrel.resume","request_id":"r","capture":")" + handle +
              R"(","generation":1)"),
      h.gated(R"("type":"tavrel.reconcile","request_id":"c","capture":")" + handle +
              R"(","query_incarnation":")" + inc + "\""),
      h.gated(R"("type":"tavrel.stop","request_id":"x","capture":")" + handle +
              R"(","generation":1)"),
      h.gated(R"("type":"tavrel.emergency_stop","request_id":"e","capture":")" + handle + "\""),
  };
  for (const std::string& command : commands) {
    h.frame(command);
    ASSERT_FALSE(h.run_pass());
    EXPECT_LE(h.sent().size(), kPageCommandMaxEntries) << command;
  }
}

// The loop runs on another thread and sleeps with no deadline; each send must wake it, and the 10
// s wait guards against a loop that never wakes.
TEST(SessionLoopThreaded, AnIdleLoopWakesForFramesFromAnotherThread) {
  SessionHarness h;
  std::future<core::ExitCode> loop =
      std::async(std::launch::async, [&h] { return run_host_loop(*h.session); });
  // The loop waits on its waker with no deadline; each send wakes it.
  EXPECT_TRUE(h.stdin.send(StdinFrame{kHello}).queued());
  EXPECT_TRUE(h.stdin.send(StdinEof{}).queued());
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(loop.get(), core::ExitCode::Clean);
  // The hello is handled before the end of input, giving its presence and acknowledgement.
  EXPECT_EQ(h.sent().size(), 2u);
}

// Both timers are first due at t0 and fired 200 ms late: Burst moves its due time one period on
// from t0, to 64 ms, while Delay measures from the firing, to 1200 ms, and then to 2200 ms.
TEST(PeriodicTimer, BurstCatchesUpAndDelayDoesNot) {
  const runtime::Instant t0 = runtime::ManualClock::kDefaultStart;
  PeriodicTimer burst(t0, 64ms, MissedTicks::Burst);
  PeriodicTimer delay(t0, 1s, MissedTicks::Delay);
  burst.fire(t0 + 200ms);
  delay.fire(t0 + 200ms);
  EXPECT_EQ(burst.due(), t0 + 64ms);
  EXPECT_EQ(delay.due(), t0 + 1200ms);
  delay.fire(t0 + 1200ms);
  EXPECT_EQ(delay.due(), t0 + 2200ms);
}

}  // namespace
}  // namespace zarn::host
