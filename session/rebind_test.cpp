/*
 * Tests how the session loop replaces lost or stale audio sources. A lost source is reported
 * invalidated and re-opened after a short wait. A failed or overdue re-open is forced again a
 * second later. A per-process call-audio source that stays silent falls back to endpoint loopback.
 * RebindTest starts a fake capture whose re-open results each test queues in FakeReopenSources,
 * then drives the loop by moving the harness's manual clock and handling every ready event after
 * each step. Each statuses() call consumes the messages sent since the previous read, so a bare
 * call discards what came before the step under check.
 */
#include "session/rebind.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/json_value.hpp"
#include "core/testing/log_capture.hpp"
#include "session/capture_end.hpp"
#include "session/drain.hpp"
#include "session/loop.hpp"
#include "session/testing/fake_reopen_sources.hpp"
#include "session/testing/session_fixture.hpp"

namespace zarn::host {
namespace {

using namespace std::chrono_literals;
using testing::FakeReopenSources;
using testing::SessionHarness;

// What a test reads of a "tavrel.status".
struct SeenStatus {
  // False when the message carries no rebound flag, through value_or.
  bool rebound = false;
  std::optional<std::string> detail;
  // Empty when the message has no mic object or no endpoint_id string in it, as text_at returns.
  std::string mic_endpoint;
  std::string mic_health;
  std::string system_endpoint;
};

// Reads object[outer][key] as text. Gives an empty string when either member is missing or the
// value is not a string, so tests compare against "" instead of checking presence.
std::string text_at(const core::JsonValue& object, std::string_view outer, std::string_view key) {
  const core::JsonValue* inner = object.find(outer);
  const core::JsonValue* value = inner ? inner->find(key) : nullptr;
  const std::string* text = value ? value->as_string() : nullptr;
  return text ? *text : std::string();
}

// A capture over fake sources whose re-opens the test plans, and a loop the test runs by
// moving the manual clock.
class RebindTest : public ::testing::Test {
 protected:
  // The fake sources are installed before the capture begins, so its re-opens come from the
  // planned lists. The final sent() discards what beginning the capture sent, so the first
  // statuses() starts empty.
  RebindTest() {
    h.session->sources = sources;
    h.begin_fake_capture();
    h.sent();
  }

  Session& session() { return *h.session; }
  Capture& capture() { return *h.session->capture; }
  ChannelStage& stage(SourceChannel channel) { return capture().stage(channel); }

  // Handles every event that is ready at the clock's time.
  void settle() {
    // Each poll gets the drain-tick flag computed for the same instant. Handling an event can make
    // another ready at the same time, so the loop ends only at the first poll that returns
    // nothing.
    for (;;) {
      const runtime::Instant now = h.clock.now();
      std::optional<SessionEvent> event =
          poll_session_events(session(), now, drain_tick_due(session(), now));
      if (!event) return;
      dispatch_session_event(session(), std::move(*event));
    }
  }

  // Moves the clock in steps of 16 ms, handling what becomes ready after each; the
  // microphone is kept heard, and blocking jobs run at once, when asked to.
  void advance(runtime::Duration span) {
    // The last step is shortened to land exactly on end. For example, 70 ms runs as steps of 16,
    // 16, 16, 16 and 6.
    const runtime::Instant end = h.clock.now() + span;
    while (h.clock.now() < end) {
      h.clock.advance(std::min<runtime::Duration>(16ms, end - h.clock.now()));
      // Stamping the microphone as heard at each step keeps the no-audio fallback's
      // heard-microphone condition true. The MicSilentFor2s case shows that a stamp set once and
      // left for 2 s stops the fallback.
      if (keep_mic_heard && session().capture) {
        stage(SourceChannel::Mic).first_audio = true;
        stage(SourceChannel::Mic).last_audio_at = h.clock.now();
      }
      // Jobs queued by the previous step's events run before this step's settle, so their ends are
      // handled on the following step.
      if (run_jobs_at_once) h.executor.run_all();
      settle();
    }
  }

  // Runs the blocking jobs queued so far (re-opens, stops), then handles their ends.
  void run_jobs() {
    h.executor.run_all();
    settle();
  }

  // The statuses sent since the last call.
  std::vector<SeenStatus> statuses() {
    std::vector<SeenStatus> seen;
    for (const std::string& body : h.sent()) {
      auto parsed = core::parse_json(body);
      // Bodies that are not JSON, or carry another type, are skipped instead of failing the test.
      if (!parsed) continue;
      const core::JsonValue* type = parsed->find("type");
      if (!type || !type->as_string() || *type->as_string() != "tavrel.status") continue;
      SeenStatus status;
      status.rebound = parsed->find("rebound")->as_bool().value_or(false);
      // detail stays empty unless the message has it as a string, which lets tests check that a
      // later status carries no detail.
      if (const core::JsonValue* detail = parsed->find("detail"); detail && detail->as_string()) {
        status.detail = *detail->as_string();
      }
      status.mic_endpoint = text_at(*parsed, "mic", "endpoint_id");
      status.mic_health = text_at(*parsed, "mic", "health");
      status.system_endpoint = text_at(*parsed, "system", "endpoint_id");
      seen.push_back(std::move(status));
    }
    return seen;
  }
  // Like statuses(), this consumes everything sent so far, including the non-rebound statuses it
  // drops.
  std::vector<SeenStatus> rebound_statuses() {
    std::vector<SeenStatus> all = statuses();
    std::erase_if(all, [](const SeenStatus& status) { return !status.rebound; });
    return all;
  }

  // An admitted, released capture whose microphone is heard and whose call audio (per-
  // process loopback) has delivered only zeros.
  void release_and_admit() {
    // The phase is forced to Streaming and first_admission is set to now, so the no-audio
    // fallback's time counts from this instant. keep_mic_heard makes advance() keep the microphone
    // heard from here on.
    testing::release(capture());
    capture().phase = CapturePhase::of(CapturePhase::Kind::Streaming);
    capture().first_admission = h.clock.now();
    keep_mic_heard = true;
  }

  SessionHarness h;
  // Shares the harness's stop counter, so stops made by the fake sources show in *h.stops.
  std::shared_ptr<FakeReopenSources> sources = std::make_shared<FakeReopenSources>(h.stops);
  bool keep_mic_heard = false;
  bool run_jobs_at_once = false;
  // Collects log records from the fixture's construction on, so find() sees everything the test
  // caused.
  core::testing::LogCapture logs;
};

// How a source is lost, and what the log says about it.
struct LossCase {
  const char* name;
  std::optional<audio::AudioEvent> event;  // none: the queue closes without an event
  // Text the log must contain exactly once for this loss.
  const char* warning;
};

class SourceLossTest : public RebindTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(SourceLossTest, TheMicIsReopenedAfter300msAndReportedRebound) {
  // Kept to build the expected detail, which names both the old and the new description.
  const SourceDescription old_mic = stage(SourceChannel::Mic).description;
  if (GetParam().event) {
    EXPECT_TRUE(h.mic_events.try_send(*GetParam().event).queued());
  } else {
    // Assigning an empty value drops the sender, so the receiver sees its queue close with no
    // event.
    h.mic_events = {};
  }
  // One settle handles the loss. It logs, sends one status with the mic marked device-invalidated,
  // and drops the mic's receiver.
  settle();
  EXPECT_EQ(logs.find(GetParam().warning).size(), 1u);
  std::vector<SeenStatus> lost = statuses();
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].mic_health, "device-invalidated");
  EXPECT_FALSE(session().source_events[SourceChannel::Mic]);
  // Stopping the lost source is a blocking job, so it counts only once the executor runs.
  h.executor.run_all();
  EXPECT_EQ(*h.stops, 1) << "the lost source is stopped in the background";

  // The re-open waits about 300 ms from the loss. There is no job at 250 ms, and by 320 ms both
  // channels have one, not just the lost mic.
  advance(250ms);
  EXPECT_FALSE(session().rebind_jobs[SourceChannel::Mic]);
  advance(70ms);
  ASSERT_TRUE(session().rebind_jobs[SourceChannel::Mic]);
  EXPECT_TRUE(session().rebind_jobs[SourceChannel::System]);

  // Planned before run_jobs so the mic job opens "mic-2". The bare statuses() discards anything
  // sent during the wait.
  sources->mic_opens.push_back({SourceKind::Capture, "mic-2", std::nullopt, std::nullopt});
  statuses();
  run_jobs();
  const SourceDescription new_mic = stage(SourceChannel::Mic).description;
  EXPECT_EQ(new_mic.endpoint_id, "mic-2");
  std::vector<SeenStatus> rebound = statuses();
  ASSERT_EQ(rebound.size(), 1u) << "the call audio's plan kept its source: one change";
  EXPECT_TRUE(rebound[0].rebound);
  // The detail reads "Mic <old> → <new>" with a U+2192 arrow between the two debug texts.
  EXPECT_EQ(rebound[0].detail, "Mic " + debug_text(old_mic) + " \u2192 " + debug_text(new_mic));
  EXPECT_EQ(rebound[0].mic_endpoint, "mic-2");
  EXPECT_EQ(rebound[0].mic_health, "ok");
  // A successful re-open clears both flags and installs a new event receiver for the channel.
  EXPECT_FALSE(stage(SourceChannel::Mic).source_lost || stage(SourceChannel::Mic).force_reopen);
  EXPECT_TRUE(session().source_events[SourceChannel::Mic]);

  // A second later the periodic status goes out again with rebound false and no detail: the rebind
  // report is sent once.
  advance(1s);
  std::vector<SeenStatus> next = statuses();
  ASSERT_FALSE(next.empty());
  EXPECT_FALSE(next[0].rebound);
  EXPECT_FALSE(next[0].detail);
}

// Both events share one warning, while a closed queue logs its own. Test names come from each
// case's name field.
INSTANTIATE_TEST_SUITE_P(Losses, SourceLossTest,
                         ::testing::Values(LossCase{"Invalidated", audio::AudioEvent::invalidated(),
                                                    "source needs a re-bind"},
                                           LossCase{"Ended", audio::AudioEvent::ended(),
                                                    "source needs a re-bind"},
                                           LossCase{"QueueClosed", std::nullopt,
                                                    "source channel closed without an event"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(RebindTest, AFailedReopenIsForcedAgainOneSecondLater) {
  // The first planned open fails, and its error text must appear in the log with the dotted
  // segment as "[redacted]". The second planned open succeeds.
  sources->mic_opens.push_back(
      {SourceKind::Capture, "", "endpoint gone: eyJa.bcd.efg", std::nullopt});
  sources->mic_opens.push_back({SourceKind::Capture, "mic-3", std::nullopt, std::nullopt});
  // Forcing the mic makes the check start a job although nothing was lost.
  stage(SourceChannel::Mic).force_reopen = true;
  start_source_rebind(session(), h.clock.now());
  run_jobs();

  std::vector<core::testing::LogRecord> failed = logs.find("source rebind failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].text().find("channel=Mic"), std::string::npos) << failed[0].text();
  EXPECT_NE(failed[0].text().find("endpoint gone: [redacted]"), std::string::npos)
      << failed[0].text();
  // A failed open keeps force_reopen set, schedules the next check one second out, and publishes
  // no rebound status.
  EXPECT_TRUE(stage(SourceChannel::Mic).force_reopen);
  EXPECT_EQ(capture().next_rebind_check, h.clock.now() + 1s);
  EXPECT_TRUE(rebound_statuses().empty());

  // At 900 ms no retry exists yet. By 1100 ms the retry job exists, and running it opens the
  // second planned source, "mic-3".
  advance(900ms);
  EXPECT_FALSE(session().rebind_jobs[SourceChannel::Mic]);
  advance(200ms);
  ASSERT_TRUE(session().rebind_jobs[SourceChannel::Mic]);
  run_jobs();
  EXPECT_EQ(stage(SourceChannel::Mic).description.endpoint_id, "mic-3");
  EXPECT_EQ(rebound_statuses().size(), 1u);
}

// Outcomes that change no source: nothing is published and nothing retried, except the
// whole job's failure.
struct QuietOutcomeCase {
  const char* name;
  // True: the job ends with a cancelled join error. False: it returns an empty outcome.
  bool job_died;
  // Expected to log a failure and schedule a check exactly one second later.
  bool retried;
};

class QuietOutcomeTest : public RebindTest,
                         public ::testing::WithParamInterface<QuietOutcomeCase> {};

TEST_P(QuietOutcomeTest, ChangesNoSource) {
  const runtime::Instant now = h.clock.now();
  if (GetParam().job_died) {
    // Delivers the job's end directly, as the loop would, with no executor involved.
    on_rebind_done(session(), SourceChannel::System,
                   RebindResult(runtime::JoinResult<SetupOutcome>(
                       std::unexpected(runtime::JoinError::cancelled(7)))));
  } else {
    on_rebind_done(session(), SourceChannel::System,
                   RebindResult(runtime::JoinResult<SetupOutcome>(SetupOutcome{})));
  }
  EXPECT_EQ(logs.find("source rebind failed").size(), GetParam().retried ? 1u : 0u);
  EXPECT_EQ(capture().next_rebind_check.has_value(), GetParam().retried);
  if (GetParam().retried) {
    EXPECT_EQ(capture().next_rebind_check, now + 1s);
  }
  EXPECT_TRUE(rebound_statuses().empty());
  // The System stage keeps the harness's original endpoint, and no drain is armed while the
  // capture runs.
  EXPECT_EQ(stage(SourceChannel::System).description.endpoint_id, "spk-1");
  EXPECT_FALSE(session().drain);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, QuietOutcomeTest,
                         ::testing::Values(QuietOutcomeCase{"NothingNeeded", false, false},
                                           QuietOutcomeCase{"JobDied", true, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(RebindTest, AJobPastItsDeadlineIsAbandonedAndForcedAgain) {
  // Starts jobs for both channels. The check repeats each second while they run.
  start_source_rebind(session(), h.clock.now());
  // The first mic job's cancel flag, kept to show it is set when the job is abandoned.
  const CancelFlag first = session().rebind_jobs[SourceChannel::Mic]->cancel;
  const std::size_t spawned = h.executor.spawned();

  // At 5.1 s the job is still running. The check spawns nothing new but stays scheduled a second
  // later.
  advance(5100ms);
  EXPECT_EQ(h.executor.spawned(), spawned) << "a running job is not started again";
  EXPECT_TRUE(capture().next_rebind_check) << "the check repeats a second later";

  // By 15 s both channels' jobs are past their deadline. That gives two abandon logs, the first
  // flag set, both channels forced and the mic slot emptied.
  advance(9900ms);
  EXPECT_EQ(logs.find("source rebind exceeded its deadline; abandoning it").size(), 2u);
  EXPECT_TRUE(first->load());
  EXPECT_TRUE(stage(SourceChannel::Mic).force_reopen);
  EXPECT_TRUE(stage(SourceChannel::System).force_reopen);
  EXPECT_FALSE(session().rebind_jobs[SourceChannel::Mic]);

  // New jobs start one second after the abandonment. The opens planned now reach them, because the
  // abandoned job saw its flag and opened nothing.
  advance(1100ms);
  ASSERT_TRUE(session().rebind_jobs[SourceChannel::Mic]) << "re-opened 1 s after the deadline";
  sources->mic_opens.push_back({SourceKind::Capture, "mic-2", std::nullopt, std::nullopt});
  sources->system_opens.push_back(
      {SourceKind::SessionEndpoint, "spk-2", std::nullopt, std::nullopt});
  run_jobs();
  EXPECT_EQ(stage(SourceChannel::Mic).description.endpoint_id, "mic-2")
      << "the abandoned job opened nothing: its flag was set";
  EXPECT_EQ(stage(SourceChannel::System).description.endpoint_id, "spk-2");
  // The System channel was opened once, with force, so it re-opened its source instead of choosing
  // a new one.
  EXPECT_EQ(sources->system_forced, (std::vector<bool>{true}));
  std::vector<SeenStatus> rebound = rebound_statuses();
  ASSERT_EQ(rebound.size(), 2u) << "one status per re-opened channel";
  // rfind(prefix, 0) == 0 checks that the detail starts with the channel name. The mic's status
  // comes first.
  EXPECT_EQ(rebound[0].detail->rfind("Mic ", 0), 0u) << *rebound[0].detail;
  EXPECT_EQ(rebound[1].detail->rfind("System ", 0), 0u) << *rebound[1].detail;
}

// A rebind outcome arms the privacy drain only when it arrives after the capture ended.
struct LateOutcomeCase {
  const char* name;
  bool capture_ended;
};

class LateOutcomeTest : public RebindTest, public ::testing::WithParamInterface<LateOutcomeCase> {};

TEST_P(LateOutcomeTest, ArmsTheDrainOnlyAfterTheCaptureEnded) {
  // Ends the capture, runs its jobs, then clears the drain that ending armed. Any drain found
  // afterwards then comes from the outcome alone.
  if (GetParam().capture_ended) {
    end_capture(session());
    h.executor.run_all();
    session().drain.reset();
  }
  const int stops_before = *h.stops;
  SetupOutcome outcome;
  // A mixed outcome: the mic failed, and the System side opened a source whose stop increments the
  // shared counter.
  outcome.sides[SourceChannel::Mic] = SetupFailure{ErrorCode::MicOpen, "gone"};
  outcome.sides[SourceChannel::System] =
      testing::fake_opened(SourceKind::DefaultEndpoint, "spk-9", h.stops).opened;
  on_rebind_failed(session(), std::move(outcome));
  h.executor.run_all();

  // After the capture ended, the outcome arms a drain with a full window and stops the opened
  // source without logging a failure. While the capture runs, the opened source is installed and
  // the failed mic is forced for a retry.
  EXPECT_EQ(session().drain.has_value(), GetParam().capture_ended);
  if (GetParam().capture_ended) {
    EXPECT_EQ(session().drain->deadline, h.clock.now() + kDrainWindow);
    EXPECT_EQ(*h.stops, stops_before + 1) << "the opened source is released";
    EXPECT_TRUE(logs.find("source rebind failed").empty());
  } else {
    EXPECT_EQ(stage(SourceChannel::System).description.endpoint_id, "spk-9");
    EXPECT_TRUE(stage(SourceChannel::Mic).force_reopen);
  }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, LateOutcomeTest,
                         ::testing::Values(LateOutcomeCase{"CaptureRuns", false},
                                           LateOutcomeCase{"CaptureEnded", true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A drain already armed keeps its deadline. It is armed at +200 ms, 100 ms pass, and a late
// outcome leaves 100 ms instead of a fresh window.
TEST_F(RebindTest, ALateOutcomeLeavesAnArmedDrainsDeadline) {
  end_capture(session());
  session().drain.reset();
  session().drain = Drain{{}, h.clock.now() + 200ms, false};
  h.clock.advance(100ms);
  on_rebind_failed(session(), SetupOutcome{});
  EXPECT_EQ(session().drain->deadline, h.clock.now() + 100ms);
}

// After a quiet second no job exists. The routing event asks the sources to retry now and makes
// the check due, so within 64 ms (four steps) both channels have jobs.
TEST_F(RebindTest, ARoutingEventRunsTheCheckAtTheNextTick) {
  advance(1s);
  EXPECT_FALSE(session().rebind_jobs[SourceChannel::Mic]);
  on_routing_event(session(), RoutingEvent{RoutingEvent::Kind::DefaultChanged, "mic-2", true, 0});
  EXPECT_EQ(sources->retries_now, 1);
  EXPECT_EQ(logs.find("routing event").size(), 1u);
  advance(64ms);
  EXPECT_TRUE(session().rebind_jobs[SourceChannel::Mic]);
  EXPECT_TRUE(session().rebind_jobs[SourceChannel::System]);
}

TEST_F(RebindTest, NoCheckRunsWhileTheDevicesAreOpening) {
  // The device-open job is queued but never run, so its slot stays occupied for the whole test.
  session().device_open_job.emplace(
      DeviceOpenJob{spawn_blocking(h.executor, [](std::stop_token) { return SetupOutcome{}; }),
                    std::make_shared<std::atomic<bool>>(false)});
  release_and_admit();
  session().no_audio_fallback_s = 1;
  // With a device open in progress, six seconds pass with a routing event pending and a 1 s
  // fallback. Neither a rebind nor the fallback starts, and the check stays scheduled.
  on_routing_event(session(), RoutingEvent{RoutingEvent::Kind::DeviceAdded, "mic-2", false, 0});
  advance(6s);
  EXPECT_FALSE(session().rebind_jobs[SourceChannel::Mic] ||
               session().rebind_jobs[SourceChannel::System]);
  EXPECT_FALSE(capture().fallback_label);
  EXPECT_TRUE(capture().next_rebind_check) << "the check stays due";
}

// When the no-audio fallback may fire: the call audio (per-process loopback) has sent
// only zeros since the admission while the capture is released and the microphone heard.
struct FallbackCase {
  const char* name;
  // The defaults describe the firing case. Each other case changes one condition and expects no
  // firing.
  bool paused = false;
  bool system_heard = false;
  // The mic is heard once at the start and then left, so it is silent through the 2 s.
  bool mic_silent = false;
  SourceKind system_kind = SourceKind::Process;
  // False clears first_admission, as if the capture was never admitted.
  bool admitted = true;
  bool fires = true;
};

class NoAudioFallbackTest : public RebindTest,
                            public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(NoAudioFallbackTest, FiresOnlyForASilentProcessLoopbackWhileReleased) {
  const FallbackCase& c = GetParam();
  // With a 2 s fallback, nothing fires at 1.9 s and the decision comes by 2.1 s.
  session().no_audio_fallback_s = 2;
  release_and_admit();
  if (c.paused) capture().privacy.close_gate();
  if (!c.admitted) capture().first_admission.reset();
  stage(SourceChannel::System).heard_nonzero = c.system_heard;
  stage(SourceChannel::System).description.kind = c.system_kind;
  if (c.mic_silent) {
    keep_mic_heard = false;
    stage(SourceChannel::Mic).first_audio = true;
    stage(SourceChannel::Mic).last_audio_at = h.clock.now();
  }
  advance(1900ms);
  EXPECT_EQ(sources->disabled_loopback, 0);
  EXPECT_FALSE(capture().fallback_label);

  advance(200ms);
  // Firing disables loopback once, sets the fallback label and starts a System rebind job.
  EXPECT_EQ(sources->disabled_loopback, c.fires ? 1 : 0);
  EXPECT_EQ(capture().fallback_label.has_value(), c.fires);
  EXPECT_EQ(session().rebind_jobs[SourceChannel::System].has_value(), c.fires);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoAudioFallbackTest,
    ::testing::Values(
        FallbackCase{"Fires"},
        FallbackCase{"Paused", true, false, false, SourceKind::Process, true, false},
        FallbackCase{"CallAudioHeard", false, true, false, SourceKind::Process, true, false},
        FallbackCase{"MicSilentFor2s", false, false, true, SourceKind::Process, true, false},
        FallbackCase{"EndpointLoopback", false, false, false, SourceKind::DefaultEndpoint, true,
                     false},
        FallbackCase{"NotAdmitted", false, false, false, SourceKind::Process, false, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Ten billion seconds and the largest 64-bit value are both far beyond any duration. After 3 s
// neither may fire the fallback.
TEST_F(RebindTest, AFallbackTimeBeyondAnyDurationNeverFires) {
  release_and_admit();
  for (std::uint64_t seconds : {std::uint64_t{10'000'000'000}, ~std::uint64_t{0}}) {
    session().no_audio_fallback_s = seconds;
    advance(3s);
    EXPECT_EQ(sources->disabled_loopback, 0) << seconds;
    EXPECT_FALSE(capture().fallback_label) << seconds;
  }
}

// With the default 15 s, nothing happens at 14.9 s. By 15.1 s loopback is disabled once and System
// is re-opened with force onto the default endpoint.
TEST_F(RebindTest, TheFallbackSwitchesToEndpointLoopbackAndSaysSo) {
  ASSERT_EQ(session().no_audio_fallback_s, 15u);
  sources->system_opens.push_back(
      {SourceKind::DefaultEndpoint, "spk-default", std::nullopt, std::nullopt});
  release_and_admit();
  run_jobs_at_once = true;  // the periodic checks' jobs end, as they would
  advance(14900ms);
  EXPECT_FALSE(capture().fallback_label);
  EXPECT_TRUE(rebound_statuses().empty());

  advance(200ms);
  EXPECT_EQ(sources->disabled_loopback, 1);
  ASSERT_FALSE(sources->system_forced.empty());
  EXPECT_TRUE(sources->system_forced.back()) << "the call audio is re-opened, not re-planned";
  std::vector<SeenStatus> rebound = rebound_statuses();
  ASSERT_EQ(rebound.size(), 1u);
  EXPECT_EQ(rebound[0].detail, "process-loopback \u2192 default-endpoint (no audio)");
  EXPECT_EQ(rebound[0].system_endpoint, "spk-default");
  // No label remains once the re-open has completed and its status carried the fallback detail.
  EXPECT_FALSE(capture().fallback_label);

  advance(10s);
  // The system source is now an endpoint, which the fallback never targets, so ten more seconds
  // bring no second switch.
  EXPECT_EQ(sources->disabled_loopback, 1) << "an endpoint source never falls back again";
  EXPECT_TRUE(rebound_statuses().empty());
}

}  // namespace
}  // namespace zarn::host
