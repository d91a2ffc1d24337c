/*
 * Checks the source selector against a scripted platform. `ScriptedPlatform` records each open
 * attempt under a key, pairs it with a scripted failure, and answers listings and defaults from
 * its public fields. `ScriptedSource` then starts or fails as told. A manual clock drives the
 * retry instants. Each test runs opens, plans or retries through the selector and checks four
 * things: the opened description, the order of attempted keys, the warnings logged and the
 * fallback record.
 */
#include "session/sources/source_selector.hpp"

#include <map>

#include <gtest/gtest.h>

#include "audio/capture/process_loopback.hpp"
#include "core/testing/log_capture.hpp"
#include "runtime/clock.hpp"

namespace zarn::host::sources {
namespace {

using audio::SourceKind;
using namespace std::chrono_literals;

// A source that starts (or fails with a scripted error) and describes itself as told.
class ScriptedSource final : public audio::CaptureSource {
 public:
  // The failure, when given, shows only at `start`, so the selector sees the source built and the
  // open failing afterwards.
  ScriptedSource(audio::SourceDescription description, std::optional<core::Error> failure)
      : description_(std::move(description)), failure_(std::move(failure)) {}
  core::Result<audio::AudioEventQueue::Receiver> start() override {
    if (failure_) return std::unexpected(*failure_);
    // A fresh queue per start; only its receiver end is handed back.
    auto ends = audio::make_audio_event_queue();
    return std::move(ends.receiver);
  }
  void stop() override {}
  audio::SourceDescription describe() const override { return description_; }

 private:
  audio::SourceDescription description_;
  std::optional<core::Error> failure_;
};

// A machine for the selector: endpoints, defaults, a softphone session, and which opens fail.
class ScriptedPlatform final : public SourcePlatform {
 public:
  // mic-1 starts as the communications default; the Microphone test clears that flag so no default
  // remains.
  std::vector<audio::AudioEndpoint> capture{{"mic-1", "Mic", true, true}};
  // head-1 is the endpoint that `softphone_session()` places the softphone on; spk-1 is where both
  // render defaults point.
  std::vector<audio::AudioEndpoint> render{{"spk-1", "Speakers", true, true},
                                           {"head-1", "Headset", false, false}};
  std::optional<core::Error> capture_list_error, render_list_error;
  // Console and communications defaults both name spk-1, so the last rung of the ladder resolves
  // to spk-1.
  audio::RenderDefaultIds defaults{"spk-1", "spk-1"};
  std::optional<core::Error> defaults_error;
  std::vector<std::string> active_sessions;
  std::optional<core::Error> active_sessions_error;
  // Unset: no softphone session, so the ladder goes straight to the default render endpoint.
  std::optional<audio::RenderSession> softphone;
  // False makes the selector skip the process rung entirely: the first key attempted becomes an
  // endpoint one.
  bool os_supported = true;
  // Failures of opens by what they open: "process:<pid>", "endpoint:<id or default>",
  // "mic:<id or default>".
  std::map<std::string, core::Error> failures;
  // `make` pushes the key before looking up its failure, so failing opens are listed too.
  std::vector<std::string> opened;  // the same keys, in order of the attempts

  core::Result<std::vector<audio::AudioEndpoint>> list_capture_endpoints() override {
    if (capture_list_error) return std::unexpected(*capture_list_error);
    return capture;
  }
  core::Result<std::vector<audio::AudioEndpoint>> list_render_endpoints() override {
    if (render_list_error) return std::unexpected(*render_list_error);
    return render;
  }
  core::Result<audio::RenderDefaultIds> render_default_ids() override {
    if (defaults_error) return std::unexpected(*defaults_error);
    return defaults;
  }
  core::Result<std::vector<std::string>> list_active_render_sessions() override {
    if (active_sessions_error) return std::unexpected(*active_sessions_error);
    return active_sessions;
  }
  core::Result<std::vector<audio::RenderSession>> list_render_sessions() override {
    // Always empty, whatever the other fields say.
    return std::vector<audio::RenderSession>{};
  }
  std::optional<audio::RenderSession> find_softphone_session() override { return softphone; }
  bool process_loopback_os_supported() override { return os_supported; }

  std::unique_ptr<audio::CaptureSource> make_mic_source(std::optional<std::string> id,
                                                        audio::CaptureOptions options) override {
    // Kept so the Microphone test can check which options microphone opens carry.
    mic_options = options;
    // The key says "default" for an unset id, while the description falls back to "mic-real".
    return make("mic:" + id.value_or("default"),
                {id.value_or("mic-real"), "Mic", std::nullopt, SourceKind::Capture});
  }
  std::unique_ptr<audio::CaptureSource> make_endpoint_loopback_source(std::optional<std::string> id,
                                                                      audio::CaptureOptions,
                                                                      SourceKind kind) override {
    return make("endpoint:" + id.value_or("default"),
                {id.value_or("spk-real"), "Out", std::nullopt, kind});
  }
  std::unique_ptr<audio::CaptureSource> make_process_loopback_source(
      std::uint32_t pid, audio::CaptureOptions) override {
    return make(
        "process:" + std::to_string(pid),
        {"process:" + std::to_string(pid), "C:\\P\\softphone.exe", pid, SourceKind::Process});
  }

  audio::CaptureOptions mic_options{};

 private:
  // Records the key, then hands out a source carrying the scripted failure for that key, if any.
  std::unique_ptr<audio::CaptureSource> make(const std::string& key,
                                             audio::SourceDescription description) {
    opened.push_back(key);
    auto failure = failures.find(key);
    return std::make_unique<ScriptedSource>(
        std::move(description),
        failure == failures.end() ? std::nullopt : std::optional(failure->second));
  }
};

// pid 4242 on head-1: a process open is keyed "process:4242" and the session-endpoint rung
// "endpoint:head-1".
audio::RenderSession softphone_session() {
  return {4242, "C:\\P\\TamselSoftPhone.exe", "head-1", "Headset"};
}

// Its text is the one the expected warnings and retry logs below repeat.
core::Error timed_out() {
  return core::Error("process loopback activation did not complete within 5s");
}

struct SelectorTest : ::testing::Test {
  std::shared_ptr<ScriptedPlatform> platform = std::make_shared<ScriptedPlatform>();
  runtime::ManualClock clock;
  // Declared after the platform and the clock, so it is destroyed first and the clock outlives it
  // as the constructor requires. It shares the platform pointer, so tests can change the script
  // after construction.
  SourceSelector selector{platform, clock};
  core::testing::LogCapture logs;

  // Only records at warning level, in the order they were logged.
  std::vector<std::string> warnings() const {
    std::vector<std::string> texts;
    for (const auto& record : logs.records()) {
      if (record.level == core::log::Level::Warn) texts.push_back(record.text());
    }
    return texts;
  }
};

// --- The ladder --------------------------------------------------------------------------

TEST_F(SelectorTest, NoSoftphoneUsesTheDefaultRenderEndpointAndNeverPlansARetry) {
  // With no softphone session the call audio is the default render endpoint.
  auto opened = selector.open_system_source(std::nullopt);
  ASSERT_TRUE(opened) << opened.error().full();
  EXPECT_EQ(opened->description.kind, SourceKind::DefaultEndpoint);
  EXPECT_EQ(opened->description.endpoint_id, "spk-1");
  EXPECT_TRUE(opened->no_softphone);
  EXPECT_EQ(opened->softphone_name, std::nullopt);
  EXPECT_EQ(warnings(), std::vector<std::string>{
                            "no softphone render session found; using the active default render "
                            "endpoint"});
  // A record exists even with nothing to fall back from: preferred and current are the same
  // target.
  const auto state = selector.fallback_state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->preferred, state->current);

  clock.advance(1h);
  // An hour on, nothing is retried: the plan still keeps the default endpoint that is open.
  const SystemPlan plan = selector.plan_system_target(std::nullopt, clock.now());
  EXPECT_TRUE(std::holds_alternative<action::Keep>(
      system_target_matches(opened->description, false, plan)));
}

TEST_F(SelectorTest, ProcessLoopbackFailureFallsBackAndRetriesOnTheBackOffSchedule) {
  platform->softphone = softphone_session();
  // The process open times out, so the ladder falls to the softphone's session endpoint.
  platform->failures.emplace("process:4242", timed_out());
  const runtime::Instant opened_at = clock.now();
  auto opened = selector.open_system_source(std::nullopt);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->description.kind, SourceKind::SessionEndpoint);
  EXPECT_EQ(opened->description.endpoint_id, "head-1");
  // The name is the file name part of the session's image path.
  EXPECT_EQ(opened->softphone_name, "TamselSoftPhone.exe");
  EXPECT_FALSE(opened->no_softphone);
  EXPECT_EQ(warnings(), std::vector<std::string>{
                            "process loopback failed; falling back, will retry pid=4242 "
                            "error=process loopback activation did not complete within 5s"});

  // Plans at `now` and asks what to do with the source opened above (no forcing).
  auto decide = [&](runtime::Instant now) {
    return system_target_matches(opened->description, false,
                                 selector.plan_system_target(std::nullopt, now));
  };
  // The first retry falls due 10 s after the open: at 9.9 s the fallback is kept, and at 10 s the
  // process is asked for.
  EXPECT_TRUE(std::holds_alternative<action::Keep>(decide(opened_at + 9900ms)));
  const SystemAction due = decide(opened_at + 10s);
  ASSERT_TRUE(std::holds_alternative<action::Open>(due));
  EXPECT_EQ(std::get<action::Open>(due).target, SystemTarget{target::Process{4242}});

  // Each failing retry pushes the next one back, counted from the start of its job.
  runtime::Instant job = opened_at + 10s;
  // Each wait is `retry_backoff(attempts)` after one more failure. For example, the sixth failure
  // gives exponent 5, 2^5 = 32, capped to 30 s. The seventh caps the exponent at 5 and again gives
  // 30 s.
  for (const auto wait : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
    const SystemAction action = decide(job);
    ASSERT_TRUE(std::holds_alternative<action::Open>(action));
    // The process still fails, so the retry leaves the fallback in place.
    EXPECT_TRUE(std::holds_alternative<outcome::Unchanged>(
        selector.retry_preferred_target(action, std::nullopt, job)));
    EXPECT_EQ(selector.fallback_state()->next_retry, job + wait);
    // One millisecond before the new due instant the fallback is still kept.
    EXPECT_TRUE(std::holds_alternative<action::Keep>(decide(job + wait - 1ms)));
    job += wait;
  }
  const auto retries = logs.find("preferred system target still failing; keeping the fallback");
  // One log record per failed retry.
  ASSERT_EQ(retries.size(), 7u);
  EXPECT_EQ(retries[0].text(),
            "preferred system target still failing; keeping the fallback target=Process { pid: "
            "4242 } error=process loopback activation did not complete within 5s");
  // The log target these records are written under.
  EXPECT_EQ(retries[0].target, "tavrel_host::sources");

  // A routing event makes the retry due at once and restarts the back-off.
  selector.retry_preferred_target_now(job - 20s);
  EXPECT_EQ(selector.fallback_state()->attempts, 0u);
  EXPECT_TRUE(std::holds_alternative<action::Open>(decide(job - 20s)));

  // Once the process opens, the fallback record is gone.
  platform->failures.clear();
  // With the failure cleared, the due retry opens the process.
  auto retried = selector.retry_preferred_target(decide(job), std::nullopt, job);
  ASSERT_TRUE(std::holds_alternative<outcome::Opened>(retried));
  EXPECT_EQ(std::get<outcome::Opened>(retried).source.description.pid, 4242u);
  // Opening the preferred target removes the record.
  EXPECT_EQ(selector.fallback_state(), std::nullopt);
}

TEST_F(SelectorTest, UnsupportedProcessLoopbackIsOffForTheRestOfTheCapture) {
  platform->softphone = softphone_session();
  platform->failures.emplace(
      "process:4242",
      audio::process_loopback_unsupported(platform::HResult{0x8007'0032}).context("outer"));
  auto opened = selector.open_system_source(std::nullopt);
  ASSERT_TRUE(opened);
  // The shared flag is now set for the rest of this capture.
  EXPECT_TRUE(selector.process_loopback_disabled());
  EXPECT_EQ(warnings(), std::vector<std::string>{
                            "process loopback unsupported; endpoint loopback for this capture "
                            "pid=4242 error=outer"});
  // With process loopback off, the session endpoint is recorded as preferred instead of the
  // process.
  EXPECT_EQ(selector.fallback_state()->preferred, SystemTarget{target::SessionEndpoint{"head-1"}});

  platform->opened.clear();
  // An hour later the plan is a plain Single on the session endpoint; no process retry is
  // proposed.
  const SystemPlan plan = selector.plan_system_target(std::nullopt, clock.now() + 1h);
  ASSERT_TRUE(std::holds_alternative<plan::Single>(plan));
  EXPECT_EQ(std::get<plan::Single>(plan).target, SystemTarget{target::SessionEndpoint{"head-1"}});

  // The next capture starts with process loopback allowed again.
  selector.reset_source_fallback();
  EXPECT_FALSE(selector.process_loopback_disabled());
  EXPECT_EQ(selector.fallback_state(), std::nullopt);
}

TEST_F(SelectorTest, EveryRungFailingButTheLastRecordsTheSessionEndpointAsPreferred) {
  platform->softphone = softphone_session();
  // No OS support skips the process rung, so the ladder begins at the session endpoint.
  platform->os_supported = false;
  platform->failures.emplace("endpoint:head-1", core::Error("gone"));
  auto opened = selector.open_system_source(std::nullopt);
  ASSERT_TRUE(opened);
  EXPECT_EQ(platform->opened, (std::vector<std::string>{"endpoint:head-1", "endpoint:spk-1"}));
  EXPECT_EQ(opened->description.kind, SourceKind::DefaultEndpoint);
  // A softphone was found, so `no_softphone` stays false even though the default endpoint opened.
  EXPECT_FALSE(opened->no_softphone);
  EXPECT_EQ(opened->softphone_name, "TamselSoftPhone.exe");
  EXPECT_EQ(warnings(), std::vector<std::string>{
                            "session endpoint loopback failed; falling back endpoint=head-1 "
                            "error=gone"});
  // The first rung that failed is the one recorded as preferred.
  EXPECT_EQ(selector.fallback_state()->preferred, SystemTarget{target::SessionEndpoint{"head-1"}});
  EXPECT_EQ(selector.fallback_state()->current, SystemTarget{target::DefaultEndpoint{"spk-1"}});

  // Now the last rung fails too, so the whole open fails with that rung's error.
  platform->failures.emplace("endpoint:spk-1", core::Error("no default"));
  platform->opened.clear();
  auto failed = selector.open_system_source(std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full(), "no default");
  // A failed ladder leaves the record as it was.
  EXPECT_EQ(selector.fallback_state()->current, SystemTarget{target::DefaultEndpoint{"spk-1"}});
}

TEST_F(SelectorTest, TheWholeLadderIsTriedInOrderAndTheFirstFailureStaysPreferred) {
  platform->softphone = softphone_session();
  platform->failures.emplace("process:4242", timed_out());
  platform->failures.emplace("endpoint:head-1", core::Error("gone"));
  // "absent" is no listed endpoint: a warning, then all three rungs in turn.
  auto opened = selector.open_system_source("absent");
  ASSERT_TRUE(opened) << opened.error().full();
  EXPECT_EQ(platform->opened,
            (std::vector<std::string>{"process:4242", "endpoint:head-1", "endpoint:spk-1"}));
  EXPECT_EQ(opened->description.kind, SourceKind::DefaultEndpoint);
  EXPECT_EQ(opened->softphone_name, "TamselSoftPhone.exe");
  EXPECT_FALSE(opened->no_softphone);
  EXPECT_EQ(warnings(),
            (std::vector<std::string>{
                "selected call-audio device is not present; using the automatic choice",
                "process loopback failed; falling back, will retry pid=4242 error=process "
                "loopback activation did not complete within 5s",
                "session endpoint loopback failed; falling back endpoint=head-1 error=gone"}));
  // The process, the first rung that failed, stays preferred while the default endpoint is
  // current.
  EXPECT_EQ(selector.fallback_state()->preferred, SystemTarget{target::Process{4242}});
  EXPECT_EQ(selector.fallback_state()->current, SystemTarget{target::DefaultEndpoint{"spk-1"}});
}

TEST_F(SelectorTest, SelectedCallAudioDevice) {
  platform->softphone = softphone_session();
  // Present and opening: no automatic choice, never retried.
  auto opened = selector.open_system_source("spk-1");
  ASSERT_TRUE(opened);
  EXPECT_EQ(platform->opened, std::vector<std::string>{"endpoint:spk-1"});
  EXPECT_EQ(opened->description.kind, SourceKind::SessionEndpoint);
  EXPECT_EQ(opened->softphone_name, std::nullopt);
  // The selection itself is recorded as preferred.
  EXPECT_EQ(selector.fallback_state()->preferred, SystemTarget{target::Selected{"spk-1"}});
  // Selected has no retry branch in `plan_against`, so the plan is Single and the open source is
  // kept.
  const SystemPlan plan = selector.plan_system_target("spk-1", clock.now() + 1h);
  EXPECT_TRUE(std::holds_alternative<action::Keep>(
      system_target_matches(opened->description, false, plan)));

  // Present but failing: its error, nothing else tried.
  platform->opened.clear();
  platform->failures.emplace("endpoint:spk-1", core::Error("busy device"));
  // A present selection that fails returns its own error; no other rung is tried.
  auto failed = selector.open_system_source("spk-1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full(), "busy device");
  EXPECT_EQ(platform->opened, std::vector<std::string>{"endpoint:spk-1"});

  // Absent: a warning, then the automatic ladder.
  platform->opened.clear();
  // An absent selection falls to the ladder, whose first rung (the process) opens.
  auto automatic = selector.open_system_source("gone");
  ASSERT_TRUE(automatic);
  EXPECT_EQ(platform->opened, std::vector<std::string>{"process:4242"});
  EXPECT_EQ(warnings().front(),
            "selected call-audio device is not present; using the automatic choice");
}

// --- The default render endpoint ----------------------------------------------------------

TEST_F(SelectorTest, DefaultRenderEndpointResolution) {
  // The console and communications defaults, the endpoint ids that have active render sessions,
  // whether listing them fails, and the expected id and new log texts.
  struct Case {
    std::optional<std::string> console, comms;
    std::vector<std::string> active;
    bool sessions_fail;
    std::optional<std::string> expected;
    std::vector<std::string> warnings;
  };
  // Rows: equal or single defaults give that one; none gives nothing. With console a and comms b,
  // comms wins unless only a has active sessions (then a), and it also wins when both or neither
  // are active. When the session listing fails, comms wins with a warning.
  const std::vector<Case> cases = {
      {"a", "a", {}, false, "a", {}},
      {"a", std::nullopt, {}, false, "a", {}},
      {std::nullopt, "b", {}, false, "b", {}},
      {std::nullopt, std::nullopt, {}, false, std::nullopt, {}},
      {"a", "b", {"a"}, false, "a", {}},
      {"a", "b", {"a", "b"}, false, "b", {}},
      {"a", "b", {}, false, "b", {}},
      {"a", "b", {"a"}, true, "b", {"active render sessions unavailable error=denied"}},
  };
  for (const Case& c : cases) {
    // Counted before each case so only the records that case adds are compared.
    const std::size_t seen = logs.records().size();
    // A fresh platform and selector per case, on the fixture's clock.
    auto scripted = std::make_shared<ScriptedPlatform>();
    scripted->defaults = {c.console, c.comms};
    scripted->active_sessions = c.active;
    if (c.sessions_fail) scripted->active_sessions_error = core::Error("denied");
    SourceSelector subject(scripted, clock);
    EXPECT_EQ(subject.resolve_default_render_endpoint(), c.expected)
        << c.console.value_or("-") << "/" << c.comms.value_or("-");
    std::vector<std::string> texts;
    const auto records = logs.records();
    for (std::size_t i = seen; i < records.size(); ++i) texts.push_back(records[i].text());
    EXPECT_EQ(texts, c.warnings);
  }
}

TEST_F(SelectorTest, DefaultRenderEndpointWithoutDefaults) {
  // Without the defaults there is no endpoint to resolve, and a warning says why.
  platform->defaults_error = core::Error("no enumerator");
  EXPECT_EQ(selector.resolve_default_render_endpoint(), std::nullopt);
  EXPECT_EQ(warnings(),
            std::vector<std::string>{"render defaults unavailable error=no enumerator"});
}

// --- The microphone --------------------------------------------------------------------------

TEST_F(SelectorTest, Microphone) {
  // A present selection is returned as is.
  EXPECT_EQ(selector.choose_mic_endpoint("mic-1"), "mic-1");
  // An absent selection gives the communications default.
  EXPECT_EQ(selector.choose_mic_endpoint("gone"), "mic-1");  // the communications default
  platform->capture[0].is_default_comms = false;
  // No communications default gives no id at all.
  EXPECT_EQ(selector.choose_mic_endpoint(std::nullopt), std::nullopt);
  platform->capture_list_error = core::Error("denied");
  // A failing listing also gives no id, and choosing never logs a warning.
  EXPECT_EQ(selector.choose_mic_endpoint(std::nullopt), std::nullopt);
  EXPECT_EQ(warnings(), std::vector<std::string>{});

  platform->capture_list_error.reset();
  // The comms flag is still cleared, so the absent selection opens with no id, keyed
  // "mic:default".
  auto opened = selector.open_mic_source("gone");
  ASSERT_TRUE(opened);
  EXPECT_EQ(platform->opened, std::vector<std::string>{"mic:default"});
  EXPECT_EQ(warnings(),
            std::vector<std::string>{"selected microphone is not present; using the default"});
  // Microphone opens carry `mic_capture_options()`: both values 2 s here.
  EXPECT_EQ(platform->mic_options.invalidation_threshold, std::chrono::nanoseconds(2s));
  EXPECT_EQ(platform->mic_options.idle_timeout, std::chrono::nanoseconds(2s));

  // A present microphone that fails returns its error unchanged.
  platform->failures.emplace("mic:mic-1", core::Error("IMMDeviceEnumerator::GetDevice(mic-1)"));
  auto failed = selector.open_mic_source("mic-1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full(), "IMMDeviceEnumerator::GetDevice(mic-1)");
}

// --- Shared state ----------------------------------------------------------------------------

TEST_F(SelectorTest, ResetLeavesEarlierCopiesWithTheOldState) {
  platform->softphone = softphone_session();
  platform->failures.emplace("process:4242", timed_out());
  // A copy taken before the reset keeps the old flag and slot.
  SourceSelector earlier_job = selector;
  selector.reset_source_fallback();
  // Its fallback lands in the old slot, which the selector no longer reads.
  ASSERT_TRUE(earlier_job.open_system_source(std::nullopt));
  EXPECT_TRUE(earlier_job.fallback_state());
  EXPECT_EQ(selector.fallback_state(), std::nullopt);

  // Copies taken after the reset share the new state.
  SourceSelector job = selector;
  ASSERT_TRUE(job.open_system_source(std::nullopt));
  EXPECT_TRUE(selector.fallback_state());
  // Disabling also leaves the shared slot empty, as the copy shows.
  selector.disable_process_loopback();
  EXPECT_TRUE(job.process_loopback_disabled());
  EXPECT_EQ(job.fallback_state(), std::nullopt);
}

TEST_F(SelectorTest, RoutingEventWithoutAFallbackChangesNothing) {
  // With no record, neither call creates one.
  selector.retry_preferred_target_now(clock.now());
  selector.record_target_retry_failure(clock.now());
  EXPECT_EQ(selector.fallback_state(), std::nullopt);
}

}  // namespace
}  // namespace zarn::host::sources
