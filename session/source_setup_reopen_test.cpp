/*
 * Table-driven tests of the two re-open jobs and of the routing-monitor fallback, run against
 * FakeReopenSources. Each case scripts one open per channel and sets the cancel flag either before
 * the job or from the fake's on_open hook. It then compares the outcome rendered as text. After
 * dropping the outcome, it checks the shared counter of stopped sources.
 */
#include "session/source_setup.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/testing/log_capture.hpp"
#include "session/testing/fake_reopen_sources.hpp"

namespace zarn::host {
namespace {

using testing::FakeReopenSources;

// What one side of an outcome came to.
std::string side_text(const SideOutcome& side) {
  if (std::holds_alternative<NotAttempted>(side)) return "not attempted";
  if (const auto* opened = std::get_if<OpenedSource>(&side)) {
    return "opened " + opened->description.endpoint_id;
  }
  const auto& failed = std::get<SetupFailure>(side);
  // A failure renders as its error-code text and detail, for example "failed mic-open: no device:
  // bearer [redacted]".
  return "failed " + std::string(error_code_text(failed.code)) + ": " + failed.detail;
}

// The outcome as one text: the whole job's failure, or its two sides.
std::string outcome_text(const SetupOutcome& outcome) {
  if (outcome.failed) return "job failed: " + outcome.failed->detail;
  return side_text(outcome.sides[SourceChannel::Mic]) + " / " +
         side_text(outcome.sides[SourceChannel::System]);
}

struct JobCase {
  const char* name;
  SourceChannel channel;
  bool force = false;
  std::optional<std::string> chosen_mic;  // Mic: the endpoint a re-plan would choose
  bool plan_changes = false;              // System: the re-plan names another target
  std::optional<std::string> error;       // the open fails with this text
  bool cancel_before = false;             // the flag is set before the job runs
  bool cancel_during_open = false;        // the flag is set while the device opens
  const char* outcome;
  // Expected count: 1 when a source was opened, whether the outcome kept it or a cancel discarded
  // it; 0 when nothing was opened.
  int stops = 0;  // sources stopped by the time the outcome is dropped
};

class ReopenJobTest : public ::testing::TestWithParam<JobCase> {};

TEST_P(ReopenJobTest, ReopensOnlyWhatTheReplanAsksFor) {
  const JobCase& c = GetParam();
  auto stops = std::make_shared<int>(0);
  FakeReopenSources sources(stops);
  sources.chosen_mic = c.chosen_mic;
  sources.system_plan_changes = c.plan_changes;
  FakeReopenSources::Open open{
      SourceKind::Capture, "new-1", c.error,
      c.error ? std::optional<std::string>("bearer eyJa.bcd.efg") : std::nullopt};
  sources.mic_opens.push_back(open);
  sources.system_opens.push_back(open);
  std::atomic<bool> cancel(c.cancel_before);
  // The hook fires inside the fake's open, so the job only sees the flag at its check after the
  // open, once a source already exists.
  if (c.cancel_during_open) sources.on_open = [&cancel] { cancel.store(true); };

  std::optional<SetupOutcome> outcome;
  if (c.channel == SourceChannel::Mic) {
    outcome = mic_reopen_job(sources, MicReopen{std::nullopt, "mic-1", c.force}, cancel);
  } else {
    // The description of the call-audio source in use; the fake's system_plan_changes decides
    // whether the re-plan moves away from it.
    const SourceDescription in_use{"spk-1", "Fake", 7, SourceKind::Process};
    outcome = system_reopen_job(
        sources, SystemReopen{std::nullopt, in_use, c.force, runtime::Instant{}}, cancel);
  }
  EXPECT_EQ(outcome_text(*outcome), c.outcome);
  // Re-open jobs never start a routing monitor.
  EXPECT_FALSE(outcome->routing);
  // Dropping the outcome releases any opened source, and that is what moves the stop counter.
  outcome.reset();
  EXPECT_EQ(*stops, c.stops);
}

// MicNoEndpoint shows that a re-plan with no endpoint opens nothing. The CancelledDuringOpen cases
// still expect one stop, because the source opened before the check is released with the cancelled
// return.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReopenJobTest,
    ::testing::Values(
        JobCase{"MicSameEndpoint", SourceChannel::Mic, false, "mic-1", false, std::nullopt, false,
                false, "not attempted / not attempted"},
        JobCase{"MicNoEndpoint", SourceChannel::Mic, false, std::nullopt, false, std::nullopt,
                false, false, "not attempted / not attempted"},
        JobCase{"MicOtherEndpoint", SourceChannel::Mic, false, "mic-2", false, std::nullopt, false,
                false, "opened new-1 / not attempted", 1},
        JobCase{"MicForced", SourceChannel::Mic, true, "mic-1", false, std::nullopt, false, false,
                "opened new-1 / not attempted", 1},
        JobCase{"MicFails", SourceChannel::Mic, true, std::nullopt, false, "no device", false,
                false, "failed mic-open: no device: bearer [redacted] / not attempted"},
        JobCase{"MicCancelledBefore", SourceChannel::Mic, true, std::nullopt, false, std::nullopt,
                true, false, "job failed: source setup cancelled"},
        JobCase{"MicCancelledDuringOpen", SourceChannel::Mic, true, std::nullopt, false,
                std::nullopt, false, true, "job failed: source setup cancelled", 1},
        JobCase{"SystemPlanKept", SourceChannel::System, false, std::nullopt, false, std::nullopt,
                false, false, "not attempted / not attempted"},
        JobCase{"SystemPlanChanged", SourceChannel::System, false, std::nullopt, true, std::nullopt,
                false, false, "not attempted / opened new-1", 1},
        JobCase{"SystemForced", SourceChannel::System, true, std::nullopt, false, std::nullopt,
                false, false, "not attempted / opened new-1", 1},
        JobCase{"SystemFails", SourceChannel::System, true, std::nullopt, false, "no loopback",
                false, false,
                "not attempted / failed no-softphone: no loopback: bearer [redacted]"},
        JobCase{"SystemCancelledDuringOpen", SourceChannel::System, true, std::nullopt, false,
                std::nullopt, false, true, "job failed: source setup cancelled", 1}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(SessionRoutingMonitor, AMonitorThatCannotStartLeavesTheCaptureToThePeriodicCheck) {
  core::testing::LogCapture logs;
  FakeReopenSources sources(std::make_shared<int>(0));
  // The fake cannot start a monitor, so the fallback must return none and log exactly one warning
  // that carries the fake's error text.
  EXPECT_FALSE(open_routing_monitor(sources));
  std::vector<core::testing::LogRecord> warned =
      logs.find("routing notifications unavailable; relying on the 5 s reconcile");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].text().find("error=not in this fake"), std::string::npos) << warned[0].text();
}

}  // namespace
}  // namespace zarn::host
