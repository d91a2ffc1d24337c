#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/exit_code.hpp"
#include "core/os_string.hpp"

namespace zarn::host {

inline constexpr std::string_view kInvalidArguments =
    "Invalid arguments; use zarn-tavrel-cli --help";

extern const std::string_view kHelpText;

struct CliMode {
  enum class Kind { Help, Version, Diagnose, LogBundle, NativeHost, LaunchDaemonInSessions };
  Kind kind = Kind::Help;
  std::filesystem::path output_dir{};  // LogBundle: the DIRECTORY argument unchanged
  bool dry_run = false;                // LaunchDaemonInSessions
};

// Matches the arguments after the program name against the fixed forms; none when
// the list is invalid.
std::optional<CliMode> parse_cli(const std::vector<core::OsString>& args);

// Runs Help, Version, Diagnose or LogBundle, writing to `out`.
[[nodiscard]] core::Result<void> cli_run(const CliMode& mode, std::FILE* out);

// The whole program: parse, start logging, run the mode; returns the exit code.
core::ExitCode cli_main(const std::vector<core::OsString>& args);

}  // namespace zarn::host
