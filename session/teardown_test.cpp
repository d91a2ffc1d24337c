#include "session/teardown.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/testing/log_capture.hpp"
#include "session/capture_end.hpp"
#include "session/testing/session_fixture.hpp"

namespace zarn::host {
namespace {

using namespace std::chrono_literals;
using testing::ManualTask;
using testing::SessionHarness;

TEST(SessionTeardown, AnIdleSessionOnlyShowsStoppedInTheTray) {
  SessionHarness h;
  core::testing::LogCapture logs;
  shutdown_session(*h.session);
  EXPECT_EQ(h.tray.read(), TrayStatus::Stopped);
  EXPECT_TRUE(h.sent().empty());
  EXPECT_TRUE(logs.find("capture audio summary").empty());
  EXPECT_TRUE(h.session->background.empty());
  EXPECT_TRUE(h.session->abandoned.empty());
}

TEST(SessionTeardown, ClosesThePrivacyGateBeforeTheSourcesAreTouched) {
  SessionHarness h;
  Capture& capture = h.begin_fake_capture();
  testing::release(capture);
  const std::string token = capture.privacy.controller().proof_token();
  testing::FakeSocket& socket = h.open_fake_socket(true);
  h.sent();
  // The socket task ends on its own once its queue has ended.
  EXPECT_TRUE(socket.ends.final_reason.try_send(DisconnectReason{}).queued());

  struct AtStop {
    bool gate_closed = false;
    std::uint64_t epoch = 0;
    TrayStatus tray = TrayStatus::Idle;
    bool sources_closed = false;
  };
  std::vector<AtStop> at_stop;
  std::shared_ptr<const PauseState> gate = capture.privacy.gate();
  h.executor.on_spawn = [&] {
    at_stop.push_back(AtStop{gate->is_paused(), gate->snapshot().epoch, h.tray.read(),
                             h.mic_events.is_closed() && h.system_events.is_closed()});
  };
  core::testing::LogCapture logs;
  shutdown_session(*h.session);

  // The first job the teardown starts is the one that stops the sources.
  ASSERT_FALSE(at_stop.empty());
  EXPECT_TRUE(at_stop[0].gate_closed);
  EXPECT_EQ(at_stop[0].epoch, 1u);
  EXPECT_EQ(at_stop[0].tray, TrayStatus::Stopped);
  EXPECT_TRUE(at_stop[0].sources_closed);
  h.executor.run_all();
  EXPECT_EQ(*h.stops, 2);

  EXPECT_NE(gate->snapshot().epoch, 0u);
  EXPECT_TRUE(gate->is_paused());
  EXPECT_FALSE(h.session->capture);
  EXPECT_FALSE(h.session->socket_end);
  EXPECT_FALSE(h.session->status_tick);
  // The socket task was asked to finish: its queue ended after what was queued.
  EXPECT_EQ(socket.ends.outbound.try_recv().status, runtime::RecvStatus::Closed);
  EXPECT_TRUE(socket.task->abort_requested());  // whatever is left is aborted at the end
  EXPECT_EQ(logs.find("capture audio summary").size(), 1u);
  EXPECT_TRUE(h.sent().empty());
  EXPECT_TRUE(h.session->background.empty());
}

TEST(SessionTeardown, GivesASilentSocketTaskAtMostOneAndAHalfSeconds) {
  SessionHarness h;
  h.begin_fake_capture();
  testing::FakeSocket& socket = h.open_fake_socket(true);
  const runtime::Instant began = h.clock.now();
  const runtime::Instant limit = began + kSocketCloseWait;
  // Spins until `ready` holds or `within` of real time has passed; returns `ready()`.
  const auto await = [](runtime::Duration within, const auto& ready) {
    const runtime::Instant give_up = runtime::SteadyClock::now() + within;
    while (!ready()) {
      if (runtime::SteadyClock::now() >= give_up) return false;
      std::this_thread::yield();
    }
    return true;
  };
  std::atomic<bool> done{false};
  bool queue_ended = false;
  // The clock stops only at chosen instants, so the wait can end only at one of them:
  // - it stands still until the teardown has ended the socket's queue, so the wait,
  //   measured from just before that, starts at `began`;
  // - one tick short of the limit the teardown must keep waiting (held briefly, so that
  //   an early return is seen there);
  // - at the limit it must return;
  // - if it is still waiting a good while later, time goes on and the socket task ends,
  //   so that a wait past the limit (or without one) fails instead of hanging.
  std::thread clock_mover([&] {
    queue_ended = await(
        10s, [&] { return socket.ends.outbound.try_recv().status == runtime::RecvStatus::Closed; });
    h.clock.advance_to(limit - runtime::Duration(1));
    if (await(50ms, [&] { return done.load(); })) return;
    h.clock.advance_to(limit);
    if (await(10s, [&] { return done.load(); })) return;
    h.clock.advance(1s);
    EXPECT_TRUE(socket.ends.final_reason.try_send(DisconnectReason{}).queued());
  });
  shutdown_session(*h.session);
  const runtime::Duration waited = h.clock.now() - began;
  done = true;
  clock_mover.join();
  EXPECT_TRUE(queue_ended);
  EXPECT_EQ(waited, kSocketCloseWait);  // neither less nor more
  EXPECT_FALSE(h.session->capture);
  EXPECT_TRUE(socket.task->abort_requested());
}

TEST(SessionTeardown, AConnectingSocketIsAbortedWithoutWaiting) {
  SessionHarness h;
  h.begin_fake_capture();
  testing::FakeSocket& socket = h.open_fake_socket(false);
  const runtime::Instant began = h.clock.now();
  shutdown_session(*h.session);  // would wait for ever on the manual clock otherwise
  EXPECT_EQ(h.clock.now(), began);
  EXPECT_TRUE(socket.task->abort_requested());
}

TEST(SessionTeardown, DropsPendingWorkWithoutAnswering) {
  SessionHarness h;
  Session& s = *h.session;
  s.pending_start = PendingStart{"start", "token", "api.tavrel.example", {}, {}};
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  ManualTask opening;
  s.device_open_job = DeviceOpenJob{
      runtime::JoinHandle<SetupOutcome>(
          opening.task(), runtime::OneShot<runtime::JoinResult<SetupOutcome>>::make().receiver),
      cancel};
  s.drain = Drain{{DrainRequest{DrainRequest::Kind::EmergencyStop, "e", {}, {}, 0}},
                  h.clock.now() + 1500ms,
                  false};
  ManualTask barrier;
  PendingPause pause;
  pause.request_id = "p";
  pause.barrier = runtime::JoinHandle<bool>(
      barrier.task(), runtime::OneShot<runtime::JoinResult<bool>>::make().receiver);
  s.pending_pause = std::move(pause);

  shutdown_session(s);
  EXPECT_FALSE(s.pending_start);
  EXPECT_FALSE(s.drain);
  EXPECT_FALSE(s.pending_pause);
  EXPECT_FALSE(s.device_open_job);
  EXPECT_TRUE(barrier.abort_requested());
  EXPECT_TRUE(cancel->load());
  EXPECT_TRUE(opening.abort_requested());
  EXPECT_TRUE(s.abandoned.empty());  // handed to a job that lets them go
  h.executor.run_all();
  EXPECT_TRUE(h.sent().empty());
}

TEST(SessionTeardown, AFramingErrorLeavesAWaitingEmergencyStopUnanswered) {
  SessionHarness h;
  h.accept_hello();
  ManualTask stuck;
  h.session->background.push_back(stuck.task());
  h.frame(R"({"type":"tavrel.emergency_stop","request_id":"e","capture":"c","incarnation":")" +
          h.incarnation() + "\"}");
  ASSERT_FALSE(h.run_pass());
  ASSERT_TRUE(h.session->drain);
  EXPECT_TRUE(h.stdin.try_send(StdinFramingError{frame_too_large(1048577)}).queued());
  EXPECT_EQ(h.run_pass(), core::ExitCode::Fatal);
  EXPECT_TRUE(h.sent().empty());
}

}  // namespace
}  // namespace zarn::host
