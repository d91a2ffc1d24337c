/*
 * Enumerates the terminal-services sessions, decides for each whether it gets the daemon, and then
 * either starts the daemon or, in a dry run, reports that it would. The daemon sits beside this
 * executable and runs on that session's interactive desktop. `launch_daemon_in_logon_sessions`
 * drives the run: it resolves the daemon path and enumerates the sessions. For each session it
 * chooses one outcome, formats it into a line, logs it and writes it to `out`, and at the end it
 * writes a summary of the counters.
 */
#include "support/launcher/logon_session_launch.hpp"

#include <array>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/output.hpp"
#include "core/path_text.hpp"
#include "core/text.hpp"
#include "platform/api/logon_sessions.hpp"
#include "platform/api/os_error.hpp"
#include "platform/api/process.hpp"

namespace zarn::host {
namespace {

// Indexed by the enum's numeric value, so the order must match LogonConnectionState exactly, with
// Active at 0 and Unknown at 10.
constexpr std::array<std::string_view, 11> kStateNames = {
    "active", "connected", "connect-query", "shadow", "disconnected", "idle",
    "listen", "reset",     "down",          "init",   "unknown"};

std::string os_text(platform::OsError error) {
  return platform::to_error(error).full();
}

// The newline is appended to the by-value copy, so one write_all call emits the line and its
// newline together; a write failure comes back as the result.
[[nodiscard]] core::Result<void> write_line(std::FILE* out, std::string line) {
  line.push_back('\n');
  return core::write_all(out, line);
}

}  // namespace

LogonConnectionState logon_connection_state_from_raw(std::uint32_t raw) {
  // Any value past Unknown's number maps to Unknown, so 11 and 0xFFFFFFFF both give Unknown and
  // the name table's index stays in range.
  if (raw > static_cast<std::uint32_t>(LogonConnectionState::Unknown))
    return LogonConnectionState::Unknown;
  return static_cast<LogonConnectionState>(raw);
}

std::string_view logon_connection_state_name(LogonConnectionState state) {
  return kStateNames[static_cast<std::size_t>(state)];
}

core::Result<std::vector<LogonSession>> enumerate_logon_sessions() {
  auto sessions = platform::wts_enumerate_sessions();
  if (!sessions) return std::unexpected(platform::to_error(sessions.error()));
  std::vector<LogonSession> entries;
  entries.reserve(sessions->size());
  for (auto& session : *sessions) {
    // A missing station name becomes the empty string, which prints as "[]".
    entries.push_back(LogonSession{session.id,
                                   std::move(session.station_name).value_or(std::string()),
                                   logon_connection_state_from_raw(session.state)});
  }
  return entries;
}

std::optional<std::string> logon_session_skip_reason(const LogonSession& session) {
  // Session 0 is checked first, so it is skipped whatever its state.
  if (session.id == 0) return "services-session";
  // Only Active and Disconnected sessions are launchable; for example, Listen gives
  // "state=listen".
  if (session.state != LogonConnectionState::Active &&
      session.state != LogonConnectionState::Disconnected) {
    return "state=" + std::string(logon_connection_state_name(session.state));
  }
  return std::nullopt;
}

std::expected<std::uint32_t, LaunchFailure> launch_in_logon_session(
    std::uint32_t session_id, const std::filesystem::path& daemon_path) {
  // Declared in this order so that the environment block is destroyed before the token
  // is closed; both are released on every path.
  auto token = platform::wts_query_user_token(session_id);
  if (!token) {
    return std::unexpected(
        LaunchFailure{std::string(kStageQueryUserToken), os_text(token.error())});
  }
  auto environment = platform::create_environment_block(*token, /*inherit=*/false);
  if (!environment) {
    return std::unexpected(
        LaunchFailure{std::string(kStageEnvironmentBlock), os_text(environment.error())});
  }

  using Char = std::filesystem::path::value_type;
  platform::ProcessAsUser request;
  request.application = daemon_path;
  // The path is quoted so a folder with spaces stays one argument; the command line holds nothing
  // else.
  request.command_line.push_back(static_cast<Char>('"'));
  request.command_line += daemon_path.native();
  request.command_line.push_back(static_cast<Char>('"'));
  // A bare file name has no parent, so the name itself becomes the current directory.
  request.current_directory =
      daemon_path.has_parent_path() ? daemon_path.parent_path() : daemon_path;
  request.desktop = std::string(kInteractiveDesktop);
  request.creation_flags = platform::kCreateUnicodeEnvironment | platform::kCreateBreakawayFromJob;

  auto pid = platform::create_process_as_user(*token, *environment, request);
  // A job that forbids breakaway denies the flag itself; start the daemon inside it.
  if (!pid && pid.error().code == platform::kErrorAccessDenied) {
    // The retry drops only the breakaway flag; if it fails too, its error replaces the first one
    // in the reported failure.
    request.creation_flags = platform::kCreateUnicodeEnvironment;
    pid = platform::create_process_as_user(*token, *environment, request);
  }
  if (!pid) {
    return std::unexpected(LaunchFailure{std::string(kStageCreateProcess), os_text(pid.error())});
  }
  return *pid;
}

std::filesystem::path daemon_exe_path(const std::filesystem::path& own_exe) {
  auto path = own_exe;
  // replace_filename keeps the folder, so "/opt/zarn/zarn-tavrel-cli" becomes
  // "/opt/zarn/zarn-tavrel.exe".
  path.replace_filename(std::filesystem::path(std::string(kDaemonFileName)));
  return path;
}

std::string format_logon_session_outcome(const LogonSession& session,
                                         const LogonSessionOutcome& outcome,
                                         const std::filesystem::path& daemon_path) {
  std::string line = fmt::format("session {} [{}]: ", session.id, session.station);
  // Holds references to `line` and `daemon_path`; each overload appends its outcome text after the
  // "session <id> [<station>]: " prefix.
  struct Visitor {
    std::string& line;
    const std::filesystem::path& daemon_path;
    void operator()(const WouldLaunch&) const {
      line += fmt::format("would launch \"{}\"", core::path_text(daemon_path));
    }
    void operator()(const Launched& launched) const {
      line += fmt::format("launched pid={}", launched.pid);
    }
    void operator()(const Skipped& skipped) const {
      line += fmt::format("skipped ({})", skipped.reason);
    }
    void operator()(const Failed& failed) const {
      // Normalizing whitespace keeps a system message that is wrapped over CR LF lines on one
      // output line.
      line +=
          fmt::format("failed ({}: {})", failed.stage, core::normalize_whitespace(failed.error));
    }
  };
  std::visit(Visitor{line, daemon_path}, outcome);
  return line;
}

std::string format_launch_summary(const LaunchCounters& counters) {
  return fmt::format("summary: launched={} would-launch={} skipped={} failed={}", counters.launched,
                     counters.would_launch, counters.skipped, counters.failed);
}

core::Result<LaunchCounters> launch_daemon_in_logon_sessions(bool dry_run, std::FILE* out) {
  const auto own_exe = platform::current_exe_path();
  // Fails before enumerating or writing anything, so `out` stays empty.
  if (!own_exe) {
    return std::unexpected(platform::to_error(own_exe.error())
                               .context("cannot find the path of the running executable"));
  }
  const auto daemon_path = daemon_exe_path(*own_exe);

  LaunchCounters counters;
  auto sessions = enumerate_logon_sessions();
  if (!sessions) {
    const std::string line =
        "enumerate failed (" + core::normalize_whitespace(sessions.error().full()) + ")";
    // Logged as a warning; unlike the per-session path, the summary below is only written, not
    // logged.
    ZARN_WARN(kLogonSessionLaunchTarget, line);
    if (auto written = write_line(out, line); !written) return std::unexpected(written.error());
    counters.failed = 1;
    if (auto written = write_line(out, format_launch_summary(counters)); !written) {
      return std::unexpected(written.error());
    }
    return counters;
  }

  for (const auto& session : *sessions) {
    LogonSessionOutcome outcome;
    // A skip reason wins over the dry run, and only a launchable session in a real run reaches
    // launch_in_logon_session.
    if (auto reason = logon_session_skip_reason(session)) {
      outcome = Skipped{std::move(*reason)};
      ++counters.skipped;
    } else if (dry_run) {
      outcome = WouldLaunch{};
      ++counters.would_launch;
    } else if (auto pid = launch_in_logon_session(session.id, daemon_path)) {
      outcome = Launched{*pid};
      ++counters.launched;
    } else {
      outcome = Failed{std::move(pid.error().stage), std::move(pid.error().error)};
      ++counters.failed;
    }
    const std::string line = format_logon_session_outcome(session, outcome, daemon_path);
    ZARN_INFO(kLogonSessionLaunchTarget, line);
    // A failed write returns at once, so later sessions are neither launched nor reported.
    if (auto written = write_line(out, line); !written) return std::unexpected(written.error());
  }

  const std::string summary = format_launch_summary(counters);
  ZARN_INFO(kLogonSessionLaunchTarget, summary);
  if (auto written = write_line(out, summary); !written) return std::unexpected(written.error());
  return counters;
}

}  // namespace zarn::host
