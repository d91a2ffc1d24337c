/*
 * Command-line entry point. parse_cli maps zero, one or two arguments to a CliMode, and cli_main
 * runs that mode. Invalid arguments are reported before logging starts; otherwise logging spans
 * the command and is shut down before the exit code is returned. cli_main runs LegacyNative and
 * LaunchDaemonInSessions itself and sends every other mode through cli_run, where a failure prints
 * the error and gives Failed.
 */
#include "host/cli.hpp"

#include <string>

#include "host/diagnose/diagnostics_run.hpp"
#include "host/diagnose/report_text.hpp"
#include "host/legacy.hpp"
#include "host/logging.hpp"
#include "host/output.hpp"
#include "host/session_launch.hpp"

namespace zarn::host {

// This text is printed for --help and also for a call with no arguments.
const std::string_view kHelpText =
    "Zarn Tavrel support\n"
    "Usage: zarn-tavrel-cli [COMMAND]\n"
    "--help, -h                Show this help\n"
    "--version, -V             Show the installed version\n"
    "--diagnose                Print diagnostics JSON (queries the running daemon)\n"
    "--log-bundle DIRECTORY    Save a support ZIP in DIRECTORY and print its path\n"
    "--launch-daemon-in-sessions [--dry-run]\n"
    "Installer use (as SYSTEM): start the daemon in every active\n"
    "session; --dry-run only lists what it would start\n";

namespace {

// An argument whose utf8 member is empty never matches any flag.
bool is(const core::OsString& arg, std::string_view text) {
  return arg.utf8 && *arg.utf8 == text;
}

// Handles the single-argument modes. An unknown flag, a lone --log-bundle with no directory, or
// --dry-run alone gives nullopt.
std::optional<CliMode> parse_one(const core::OsString& arg) {
  using Kind = CliMode::Kind;
  if (is(arg, "-h") || is(arg, "--help")) return CliMode{.kind = Kind::Help};
  if (is(arg, "-V") || is(arg, "--version")) return CliMode{.kind = Kind::Version};
  if (is(arg, "--diagnose")) return CliMode{.kind = Kind::Diagnose};
  if (is(arg, "--legacy-native")) return CliMode{.kind = Kind::LegacyNative};
  if (is(arg, "--launch-daemon-in-sessions")) {
    return CliMode{.kind = Kind::LaunchDaemonInSessions};
  }
  return std::nullopt;
}

std::optional<CliMode> parse_two(const core::OsString& first, const core::OsString& second) {
  using Kind = CliMode::Kind;
  if (is(first, "--launch-daemon-in-sessions") && is(second, "--dry-run")) {
    return CliMode{.kind = Kind::LaunchDaemonInSessions, .dry_run = true};
  }
  // The directory must be non-empty, and its lossy text must not start with "-", so a following
  // flag is not taken as the directory. The path form is stored, not the text.
  if (is(first, "--log-bundle") && !second.empty() && !second.lossy.starts_with("-")) {
    return CliMode{.kind = Kind::LogBundle, .output_dir = second.path};
  }
  return std::nullopt;
}

// The support ZIP ends with this error: this build makes none.
core::Result<void> unavailable(std::string_view what) {
  return core::fail(std::string(what) + " is not available in this version");
}

}  // namespace

std::optional<CliMode> parse_cli(const std::vector<core::OsString>& args) {
  // Zero arguments show help, and more than two are always invalid.
  switch (args.size()) {
    case 0:
      return CliMode{.kind = CliMode::Kind::Help};
    case 1:
      return parse_one(args[0]);
    case 2:
      return parse_two(args[0], args[1]);
    default:
      return std::nullopt;
  }
}

core::Result<void> cli_run(const CliMode& mode, std::FILE* out) {
  // LegacyNative and LaunchDaemonInSessions reach the final failure here, because cli_main handles
  // them without calling cli_run.
  switch (mode.kind) {
    case CliMode::Kind::Help:
      return write_all(out, kHelpText);
    case CliMode::Kind::Version:
      return write_all(out, "zarn-tavrel-cli " + std::string(kProductVersion) + "\n");
    case CliMode::Kind::Diagnose: {
      // A report that cannot be collected ends the command with its error. Otherwise the JSON is
      // written pretty-printed with a trailing newline.
      core::Result<nlohmann::json> report = diagnose::collect_diagnostics();
      if (!report) return std::unexpected(std::move(report.error()));
      return write_all(out, diagnose::pretty_json_text(*report) + "\n");
    }
    case CliMode::Kind::LogBundle:
      return unavailable("the support ZIP");
    case CliMode::Kind::LegacyNative:
    case CliMode::Kind::LaunchDaemonInSessions:
      break;
  }
  return core::fail("mode is not run by cli_run");
}

ExitCode cli_main(const std::vector<core::OsString>& args) {
  const auto mode = parse_cli(args);
  if (!mode) {
    // Invalid arguments skip logging set-up entirely and give InvalidArguments.
    write_line_to_stderr(kInvalidArguments);
    return ExitCode::InvalidArguments;
  }

  // The guard keeps logging alive while the chosen mode runs.
  auto log_guard = init_logging();
  ExitCode code = ExitCode::Clean;
  switch (mode->kind) {
    case CliMode::Kind::LegacyNative:
      code = run_legacy_host();
      break;
    case CliMode::Kind::LaunchDaemonInSessions: {
      // The launcher writes its listing or dry-run output to stdout, and its error goes only to
      // stderr.
      if (auto result = launch_daemon_in_sessions(mode->dry_run, stdout); !result) {
        write_line_to_stderr(result.error().full());
      }
      code = ExitCode::Clean;  // the installer does not act on the launcher's failures
      break;
    }
    default: {
      if (auto result = cli_run(*mode, stdout); !result) {
        write_line_to_stderr(result.error().full());
        code = ExitCode::Failed;
      }
      break;
    }
  }
  // Logging is shut down here, inside cli_main, so it has finished before the caller exits with
  // the code.
  log_guard.reset();
  return code;
}

}  // namespace zarn::host
