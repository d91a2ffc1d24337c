/*
 * Turns the program's arguments into one CliMode and runs it. parse_cli picks a form by argument
 * count alone, so an unknown word or an extra argument makes the whole command line invalid. In
 * that case cli_main prints kInvalidArguments to standard error and returns InvalidArguments
 * without starting logging. For a valid mode, cli_main starts logging and runs the native host or
 * the session launcher itself; it hands every other mode to cli_run, which writes its text to the
 * given stream.
 */
#include "app/command_line.hpp"
#include "core/product_version.hpp"

#include <string>

#include "app/host_life_cycle.hpp"
#include "app/log_bundle_mode.hpp"
#include "core/output.hpp"
#include "logging/logging.hpp"
#include "support/diagnose/diagnostics_run.hpp"
#include "support/diagnose/report_text.hpp"
#include "support/launcher/logon_session_launch.hpp"

namespace zarn::host {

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

bool is(const core::OsString& arg, std::string_view text) {
  // An argument without a UTF-8 form never equals any option, so it can only fail to parse.
  return arg.utf8 && *arg.utf8 == text;
}

std::optional<CliMode> parse_one(const core::OsString& arg) {
  using Kind = CliMode::Kind;
  if (is(arg, "-h") || is(arg, "--help")) return CliMode{.kind = Kind::Help};
  if (is(arg, "-V") || is(arg, "--version")) return CliMode{.kind = Kind::Version};
  if (is(arg, "--diagnose")) return CliMode{.kind = Kind::Diagnose};
  if (is(arg, "--legacy-native")) return CliMode{.kind = Kind::NativeHost};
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
  // The directory must be non-empty and its lossy text must not begin with "-", so "--log-bundle
  // --help" is refused rather than taking "--help" as a folder. The path form is kept, not the
  // text.
  if (is(first, "--log-bundle") && !second.empty() && !second.lossy.starts_with("-")) {
    return CliMode{.kind = Kind::LogBundle, .output_dir = second.path};
  }
  return std::nullopt;
}

}  // namespace

std::optional<CliMode> parse_cli(const std::vector<core::OsString>& args) {
  // Examples: no arguments gives Help, "-V" gives Version, "--launch-daemon-in-sessions --dry-run"
  // gives a dry run, and three arguments give none.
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
  switch (mode.kind) {
    case CliMode::Kind::Help:
      return core::write_all(out, kHelpText);
    case CliMode::Kind::Version:
      return core::write_all(out, "zarn-tavrel-cli " + std::string(core::kProductVersion) + "\n");
    case CliMode::Kind::Diagnose: {
      core::Result<nlohmann::json> report = diagnose::collect_diagnostics();
      // A failed diagnostics run writes nothing to out; its error goes back to the caller.
      if (!report) return std::unexpected(std::move(report.error()));
      return core::write_all(out, diagnose::pretty_json_text(*report) + "\n");
    }
    case CliMode::Kind::LogBundle:
      return run_log_bundle_mode(mode.output_dir, out);
    case CliMode::Kind::NativeHost:
    case CliMode::Kind::LaunchDaemonInSessions:
      break;
  }
  // Reached only for the two modes cli_main runs itself, so passing one here returns an error
  // instead of succeeding silently.
  return core::fail("mode is not run by cli_run");
}

core::ExitCode cli_main(const std::vector<core::OsString>& args) {
  const auto mode = parse_cli(args);
  if (!mode) {
    core::write_line_to_stderr(kInvalidArguments);
    return core::ExitCode::InvalidArguments;
  }

  // Logging starts only after a valid parse, so an invalid command line logs nothing.
  auto log_guard = init_logging();
  core::ExitCode code = core::ExitCode::Clean;
  switch (mode->kind) {
    case CliMode::Kind::NativeHost:
      code = run_host_life_cycle();
      break;
    case CliMode::Kind::LaunchDaemonInSessions: {
      if (auto result = launch_daemon_in_logon_sessions(mode->dry_run, stdout); !result) {
        core::write_line_to_stderr(result.error().full());
      }
      code = core::ExitCode::Clean;  // the installer does not act on the launcher's failures
      break;
    }
    default: {
      // Help, Version, Diagnose and LogBundle land here; an error is printed in full and the exit
      // code becomes Failed.
      if (auto result = cli_run(*mode, stdout); !result) {
        core::write_line_to_stderr(result.error().full());
        code = core::ExitCode::Failed;
      }
      break;
    }
  }
  log_guard.reset();
  return code;
}

}  // namespace zarn::host
