#pragma once

// Starts the background daemon in every logged-on user session (run by the installer
// as SYSTEM), or with a dry run only lists what it would start. One line per session
// and a summary line go to `out` and, mirrored, to the log.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace zarn::host {

inline constexpr std::string_view kLogonSessionLaunchTarget = "tavrel_host::session_launch";
inline constexpr std::string_view kDaemonFileName = "zarn-tavrel.exe";
inline constexpr std::string_view kInteractiveDesktop = "winsta0\\default";

// Terminal-services connection states by number; a platform value above 10 is Unknown.
enum class LogonConnectionState : std::uint8_t {
  Active,
  Connected,
  ConnectQuery,
  Shadow,
  Disconnected,
  Idle,
  Listen,
  Reset,
  Down,
  Init,
  Unknown,
};

LogonConnectionState logon_connection_state_from_raw(std::uint32_t raw);
// "active", "connected", "connect-query", ..., "unknown".
std::string_view logon_connection_state_name(LogonConnectionState state);

struct LogonSession {
  std::uint32_t id = 0;
  std::string station;  // empty when the platform's name is not valid UTF-16
  LogonConnectionState state = LogonConnectionState::Active;
};

// The sessions in the platform's order.
[[nodiscard]] core::Result<std::vector<LogonSession>> enumerate_logon_sessions();

// Why a session gets no daemon: "services-session" for session 0, "state=<name>" for
// every state but active and disconnected; none for a launchable session.
std::optional<std::string> logon_session_skip_reason(const LogonSession& session);

inline constexpr std::string_view kStageQueryUserToken = "query-user-token";
inline constexpr std::string_view kStageEnvironmentBlock = "environment-block";
inline constexpr std::string_view kStageCreateProcess = "create-process";

struct LaunchFailure {
  std::string stage;  // one of the kStage texts
  std::string error;  // the operating-system error's text, as the platform gave it
};

// Starts the daemon on the session's interactive desktop under its user's token and
// environment; returns the new process's id.
[[nodiscard]] std::expected<std::uint32_t, LaunchFailure> launch_in_logon_session(
    std::uint32_t session_id, const std::filesystem::path& daemon_path);

// The own executable's path with its file name replaced by "zarn-tavrel.exe".
std::filesystem::path daemon_exe_path(const std::filesystem::path& own_exe);

struct WouldLaunch {};
struct Launched {
  std::uint32_t pid = 0;
};
struct Skipped {
  std::string reason;
};
struct Failed {
  std::string stage;
  std::string error;
};
using LogonSessionOutcome = std::variant<WouldLaunch, Launched, Skipped, Failed>;

struct LaunchCounters {
  std::uint32_t launched = 0;
  std::uint32_t would_launch = 0;
  std::uint32_t skipped = 0;
  std::uint32_t failed = 0;
  bool operator==(const LaunchCounters&) const = default;
};

// "session <id> [<station>]: <outcome>", without a newline. The daemon path appears
// only in a would-launch line.
std::string format_logon_session_outcome(const LogonSession& session,
                                         const LogonSessionOutcome& outcome,
                                         const std::filesystem::path& daemon_path);
// "summary: launched=<n> would-launch=<n> skipped=<n> failed=<n>".
std::string format_launch_summary(const LaunchCounters& counters);

// Runs the launcher, writing its lines to `out` (the locked standard output). Fails
// only when the own executable's path is unknown or a write to `out` fails; a failure
// in one session is that session's line.
[[nodiscard]] core::Result<LaunchCounters> launch_daemon_in_logon_sessions(bool dry_run,
                                                                           std::FILE* out);

}  // namespace zarn::host
