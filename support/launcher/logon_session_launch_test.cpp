/*
 * Tests the session launcher against a simulated machine: skip rules, the daemon path, line
 * formats, dry and real runs, the breakaway retry, enumeration and own-path failures, and write
 * failures. Each scenario builds a `sim::Machine` with `machine_with`, installs it through
 * `sim::ScopedMachine` and runs the launcher with its output in memory. The sim's call counts,
 * recorded launches and open handle count then show what the launcher did to the platform, and
 * `expect_mirrored` checks that each output line also reached the log.
 */
#include "support/launcher/logon_session_launch.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/testing/log_capture.hpp"
#include "platform/sim/machine.hpp"

namespace zarn::host {
namespace {

namespace sim = platform::sim;

// The expected creation flags of the first attempt and of the retry without breakaway; the
// recorded launches are compared against these.
constexpr std::uint32_t kBothFlags = 0x01000400;
constexpr std::uint32_t kUnicodeOnly = 0x400;
const std::string kDaemon = "/opt/zarn/zarn-tavrel.exe";

// Sessions the test never expects to launch leave `launch` at its default.
sim::SimWtsSession session(std::uint32_t id, std::optional<std::string> station,
                           std::uint32_t state, sim::SimLaunch launch = {}) {
  return sim::SimWtsSession{id, std::move(station), state, launch};
}

sim::SimLaunch starts(std::uint32_t pid) {
  return sim::SimLaunch{.pid = pid};
}

sim::SimLaunch fails(sim::SimLaunch::Stage stage, std::uint32_t error) {
  return sim::SimLaunch{.fail = stage, .error = error};
}

sim::Machine machine_with(std::vector<sim::SimWtsSession> sessions) {
  sim::Machine machine;
  // The launcher's own path; the daemon is expected beside it, at kDaemon.
  machine.exe_path = "/opt/zarn/zarn-tavrel-cli";
  machine.wts_sessions = std::move(sessions);
  return machine;
}

struct Run {
  core::Result<LaunchCounters> result;
  std::string output;
  std::vector<core::testing::LogRecord> logs;
};

// Runs the launcher against the current machine with its output in memory.
Run run_current(bool dry_run) {
  // The capture is created before the run so every record the launcher logs is collected.
  core::testing::LogCapture capture;
  char* buffer = nullptr;
  std::size_t size = 0;
  // The stream's bytes land in `buffer`; fclose must come before reading `buffer` and `size` so
  // they hold the final text, and the caller frees the buffer.
  std::FILE* out = open_memstream(&buffer, &size);
  auto result = launch_daemon_in_logon_sessions(dry_run, out);
  std::fclose(out);
  std::string output(buffer, size);
  std::free(buffer);
  return Run{std::move(result), std::move(output), capture.records()};
}

Run run_launcher(const sim::Machine& machine, bool dry_run) {
  sim::ScopedMachine scoped(machine);
  return run_current(dry_run);
}

// Splits on '\n' and flags a last line without one, since every line the launcher writes ends in a
// newline.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "unterminated line";
    if (end == std::string::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Every line is mirrored in the log at the level given, as the message, without fields.
void expect_mirrored(const Run& run, const std::vector<core::log::Level>& levels) {
  const auto lines = lines_of(run.output);
  // One log record per output line, in the same order.
  ASSERT_EQ(run.logs.size(), levels.size());
  for (std::size_t i = 0; i < levels.size(); ++i) {
    EXPECT_EQ(run.logs[i].level, levels[i]) << i;
    EXPECT_EQ(run.logs[i].target, "tavrel_host::session_launch");
    EXPECT_EQ(run.logs[i].message, lines[i]);
    EXPECT_TRUE(run.logs[i].fields.empty());
  }
}

TEST(SessionLaunchSkipReason, FollowsSessionIdAndState) {
  struct Case {
    std::uint32_t id;
    std::uint32_t raw_state;
    std::optional<std::string> reason;
  };
  // Session 0 is skipped in any state, including the out-of-range 99. Other ids are launchable
  // only in raw states 0 and 4, and every raw value from 10 up names "unknown".
  const Case cases[] = {
      {0, 0, "services-session"},
      {0, 4, "services-session"},
      {0, 6, "services-session"},
      {0, 99, "services-session"},
      {1, 0, std::nullopt},
      {7, 4, std::nullopt},
      {1, 1, "state=connected"},
      {1, 2, "state=connect-query"},
      {1, 3, "state=shadow"},
      {1, 5, "state=idle"},
      {1, 6, "state=listen"},
      {1, 7, "state=reset"},
      {1, 8, "state=down"},
      {1, 9, "state=init"},
      {1, 10, "state=unknown"},
      {1, 11, "state=unknown"},
      {1, 0xFFFFFFFF, "state=unknown"},
  };
  for (const auto& c : cases) {
    const LogonSession entry{c.id, "x", logon_connection_state_from_raw(c.raw_state)};
    EXPECT_EQ(logon_session_skip_reason(entry), c.reason) << c.id << " " << c.raw_state;
  }
}

TEST(SessionLaunchPaths, DaemonSitsBesideTheOwnExecutable) {
  EXPECT_EQ(daemon_exe_path("/opt/zarn/zarn-tavrel-cli"), "/opt/zarn/zarn-tavrel.exe");
  EXPECT_EQ(daemon_exe_path("zarn-tavrel-cli"), "zarn-tavrel.exe");
}

TEST(SessionLaunchFormat, LinesAndSummary) {
  const LogonSession entry{12, "RDP-Tcp#3", LogonConnectionState::Active};
  EXPECT_EQ(format_logon_session_outcome(entry, WouldLaunch{}, kDaemon),
            "session 12 [RDP-Tcp#3]: would launch \"/opt/zarn/zarn-tavrel.exe\"");
  EXPECT_EQ(format_logon_session_outcome(entry, Launched{4294967295u}, kDaemon),
            "session 12 [RDP-Tcp#3]: launched pid=4294967295");
  // An empty station still prints its brackets.
  EXPECT_EQ(format_logon_session_outcome({0, "", LogonConnectionState::Active},
                                         Skipped{"services-session"}, kDaemon),
            "session 0 []: skipped (services-session)");
  // Leading, trailing and inner line breaks and tabs collapse to single spaces.
  EXPECT_EQ(format_logon_session_outcome(
                entry, Failed{"create-process", "\r\n Line one.\r\n\tLine two.\r\n"}, kDaemon),
            "session 12 [RDP-Tcp#3]: failed (create-process: Line one. Line two.)");
  // Counters print over the full uint32 range.
  EXPECT_EQ(format_launch_summary({1, 2, 3, 4294967295u}),
            "summary: launched=1 would-launch=2 skipped=3 failed=4294967295");
}

TEST(SessionLaunch, DryRunListsWithoutTouchingTokens) {
  // Sessions 0 and 3 are skipped (the services session and the listen state), while 1, 2 and 5 are
  // listed, giving counters of 0, 3, 2 and 0.
  const auto machine = machine_with({
      session(0, "Services", 4), session(1, "Console", 0, starts(100)),
      session(2, "RDP-Tcp#3", 4, starts(200)), session(3, "RDP-Tcp", 6),
      session(5, std::nullopt, 0, starts(300)),  // a name that was not valid UTF-16
  });
  const auto run = run_launcher(machine, /*dry_run=*/true);
  ASSERT_TRUE(run.result) << run.result.error().full();
  EXPECT_EQ(*run.result, (LaunchCounters{0, 3, 2, 0}));
  EXPECT_EQ(run.output,
            "session 0 [Services]: skipped (services-session)\n"
            "session 1 [Console]: would launch \"/opt/zarn/zarn-tavrel.exe\"\n"
            "session 2 [RDP-Tcp#3]: would launch \"/opt/zarn/zarn-tavrel.exe\"\n"
            "session 3 [RDP-Tcp]: skipped (state=listen)\n"
            "session 5 []: would launch \"/opt/zarn/zarn-tavrel.exe\"\n"
            "summary: launched=0 would-launch=3 skipped=2 failed=0\n");
  using core::log::Level;
  // Five session lines plus the summary, all at info.
  expect_mirrored(run, std::vector<Level>(6, Level::Info));
}

TEST(SessionLaunch, NoTokenIsQueriedInADryRun) {
  sim::ScopedMachine scoped(machine_with({session(1, "Console", 0, starts(100))}));
  std::FILE* out = std::fopen("/dev/null", "w");
  ASSERT_TRUE(launch_daemon_in_logon_sessions(true, out));
  std::fclose(out);
  // A dry run decides from enumeration alone: no token query and no process creation.
  EXPECT_EQ(sim::call_count(sim::Call::WtsQueryUserToken), 0u);
  EXPECT_TRUE(sim::recorded_launches().empty());
}

TEST(SessionLaunch, LaunchesAndReportsEachFailureStage) {
  using Stage = sim::SimLaunch::Stage;
  // Session 0 has a launch scripted but is still skipped; sessions 3, 4 and 6 fail at each of the
  // three stages in turn.
  auto machine = machine_with({
      session(0, "Services", 4, starts(1)),
      session(1, "Console", 0, starts(4120)),
      session(2, "RDP-Tcp#3", 4, starts(5236)),
      session(3, "RDP-Tcp#7", 0, fails(Stage::QueryUserToken, 1008)),
      session(4, "RDP-Tcp#8", 0, fails(Stage::EnvironmentBlock, 1312)),
      session(6, "RDP-Tcp#9", 4, fails(Stage::CreateProcess, 2)),
  });
  // A message that the system wraps over lines and ends with a line break.
  machine.os_error_messages[1312] =
      "A specified logon session does not exist.\r\n  It may already have been terminated.\r\n";
  const auto run = run_launcher(machine, /*dry_run=*/false);
  ASSERT_TRUE(run.result) << run.result.error().full();
  // 2 launched (sessions 1 and 2), 1 skipped (session 0) and 3 failed (sessions 3, 4 and 6); a
  // real run has no would-launch.
  EXPECT_EQ(*run.result, (LaunchCounters{2, 0, 1, 3}));
  // Each failure line names the stage and the system message with its os error number; the wrapped
  // message for 1312 is joined onto one line.
  EXPECT_EQ(run.output,
            "session 0 [Services]: skipped (services-session)\n"
            "session 1 [Console]: launched pid=4120\n"
            "session 2 [RDP-Tcp#3]: launched pid=5236\n"
            "session 3 [RDP-Tcp#7]: failed (query-user-token: An attempt was made to reference "
            "a token that does not exist. (os error 1008))\n"
            "session 4 [RDP-Tcp#8]: failed (environment-block: A specified logon session does "
            "not exist. It may already have been terminated. (os error 1312))\n"
            "session 6 [RDP-Tcp#9]: failed (create-process: The system cannot find the file "
            "specified. (os error 2))\n"
            "summary: launched=2 would-launch=0 skipped=1 failed=3\n");
  using core::log::Level;
  // Six session lines and the summary; failures are logged at info too.
  expect_mirrored(run, std::vector<Level>(7, Level::Info));
  // Every token and environment block was released, on success and failure alike.
  EXPECT_EQ(sim::open_wts_handles(), 0);
}

TEST(SessionLaunch, StartsTheDaemonOnTheInteractiveDesktop) {
  sim::ScopedMachine scoped(machine_with({session(1, "Console", 0, starts(4120))}));
  ASSERT_EQ(launch_in_logon_session(1, kDaemon), 4120u);
  const auto launches = sim::recorded_launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].session_id, 1u);
  EXPECT_EQ(launches[0].application, kDaemon);
  // The command line is only the quoted daemon path.
  EXPECT_EQ(launches[0].command_line, "\"" + kDaemon + "\"");
  // The current directory is the daemon's folder.
  EXPECT_EQ(launches[0].current_directory, "/opt/zarn");
  EXPECT_EQ(launches[0].desktop, "winsta0\\default");
  // The first attempt asks for breakaway together with the Unicode environment.
  EXPECT_EQ(launches[0].creation_flags, kBothFlags);

  // A daemon path without a folder is its own current directory.
  ASSERT_EQ(launch_in_logon_session(1, "zarn-tavrel.exe"), 4120u);
  EXPECT_EQ(sim::recorded_launches().back().current_directory, "zarn-tavrel.exe");
  // Both launches released their token and environment block.
  EXPECT_EQ(sim::open_wts_handles(), 0);
}

TEST(SessionLaunch, BreakawayIsRetriedOnlyWhenDenied) {
  using Stage = sim::SimLaunch::Stage;
  struct Case {
    const char* name;
    sim::SimLaunch launch;
    std::vector<std::uint32_t> attempts;  // the flags of each creation call
    std::expected<std::uint32_t, LaunchFailure> outcome;
  };
  const auto failure = [](std::string error) {
    return std::unexpected(LaunchFailure{"create-process", std::move(error)});
  };
  // As the expected attempts show, breakaway_error fails only the first, breakaway attempt, while
  // a CreateProcess `error` fails every attempt. So "denied either way" fails twice, and an error
  // other than access denied returns at once even though a plain attempt would succeed.
  const Case cases[] = {
      {"denied breakaway, allowed without",
       {.pid = 77, .breakaway_error = 5},
       {kBothFlags, kUnicodeOnly},
       77u},
      {"denied breakaway, second attempt fails",
       {.fail = Stage::CreateProcess, .error = 740, .breakaway_error = 5},
       {kBothFlags, kUnicodeOnly},
       failure("The requested operation requires elevation. (os error 740)")},
      {"another error is not retried",
       {.pid = 77, .breakaway_error = 87},
       {kBothFlags},
       failure("The parameter is incorrect. (os error 87)")},
      {"denied either way",
       {.fail = Stage::CreateProcess, .error = 5},
       {kBothFlags, kUnicodeOnly},
       failure("Access is denied. (os error 5)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::ScopedMachine scoped(machine_with({session(1, "Console", 0, c.launch)}));
    const auto outcome = launch_in_logon_session(1, kDaemon);
    // Success and failure are compared first, then the pid or the stage and text field by field,
    // since LaunchFailure has no equality operator.
    EXPECT_EQ(outcome.has_value(), c.outcome.has_value());
    if (outcome && c.outcome) {
      EXPECT_EQ(*outcome, *c.outcome);
    }
    if (!outcome && !c.outcome) {
      EXPECT_EQ(outcome.error().stage, c.outcome.error().stage);
      EXPECT_EQ(outcome.error().error, c.outcome.error().error);
    }
    std::vector<std::uint32_t> attempts;
    // recorded_launches lists each creation call, failed ones included, so the sequence of flags
    // shows whether a retry happened.
    for (const auto& launch : sim::recorded_launches()) attempts.push_back(launch.creation_flags);
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(sim::open_wts_handles(), 0);
  }
}

TEST(SessionLaunch, EnumerationFailureIsOneFailedLine) {
  auto machine = machine_with({session(1, "Console", 0, starts(4120))});
  machine.os_error_messages[1722] = "The RPC server\r\nis unavailable.\r\n";
  sim::ScopedMachine scoped(machine);
  // Fails only the next enumeration call, after the machine is installed.
  sim::fail_next(sim::Call::WtsEnumerateSessions, 1722);
  const auto [result, output, logs] = run_current(false);

  ASSERT_TRUE(result) << result.error().full();
  // The enumeration failure counts as one failure even though no session was looked at.
  EXPECT_EQ(*result, (LaunchCounters{0, 0, 0, 1}));
  EXPECT_EQ(output,
            "enumerate failed (The RPC server is unavailable. (os error 1722))\n"
            "summary: launched=0 would-launch=0 skipped=0 failed=1\n");
  // Only the failure is logged, as a warning; no summary event on this path.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, core::log::Level::Warn);
  EXPECT_EQ(logs[0].target, "tavrel_host::session_launch");
  EXPECT_EQ(logs[0].message, "enumerate failed (The RPC server is unavailable. (os error 1722))");
  EXPECT_TRUE(sim::recorded_launches().empty());
}

TEST(SessionLaunch, OnlyTheServicesSession) {
  for (const bool dry_run : {false, true}) {
    const auto run = run_launcher(machine_with({session(0, "Services", 4)}), dry_run);
    ASSERT_TRUE(run.result) << run.result.error().full();
    EXPECT_EQ(*run.result, (LaunchCounters{0, 0, 1, 0}));
    EXPECT_EQ(run.output,
              "session 0 [Services]: skipped (services-session)\n"
              "summary: launched=0 would-launch=0 skipped=1 failed=0\n");
  }
}

TEST(SessionLaunch, MissingOwnPathEndsTheRunBeforeAnyOutput) {
  const auto machine = machine_with({session(1, "Console", 0, starts(4120))});
  sim::ScopedMachine scoped(machine);
  // The own path is looked up first, so its failure leaves no output, no log and no enumeration.
  sim::fail_next(sim::Call::CurrentExePath, 2);
  const auto [result, output, logs] = run_current(false);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full(),
            "cannot find the path of the running executable: The system cannot find the file "
            "specified. (os error 2)");
  EXPECT_EQ(output, "");
  EXPECT_TRUE(logs.empty());
  EXPECT_EQ(sim::call_count(sim::Call::WtsEnumerateSessions), 0u);
}

TEST(SessionLaunch, WriteFailureEndsTheRun) {
  // /dev/full fails every flush with ENOSPC.
  sim::ScopedMachine scoped(machine_with(
      {session(1, "Console", 0, starts(4120)), session(2, "RDP-Tcp#3", 4, starts(5236))}));
  std::FILE* out = std::fopen("/dev/full", "w");
  ASSERT_NE(out, nullptr);
  // Session 1 is launched before its line is written; that write fails, so the run ends there.
  const auto result = launch_daemon_in_logon_sessions(false, out);
  std::fclose(out);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), core::ErrorKind::Io);
  // The first session's line could not be written: the second session is never started.
  EXPECT_EQ(sim::recorded_launches().size(), 1u);

  // The enumeration-failure path stops at its first write as well.
  sim::fail_next(sim::Call::WtsEnumerateSessions, 5);
  out = std::fopen("/dev/full", "w");
  // Here the failing write is the enumerate-failed line, before any summary.
  EXPECT_FALSE(launch_daemon_in_logon_sessions(false, out));
  std::fclose(out);
}

}  // namespace
}  // namespace zarn::host
