#pragma once

// The process's exit codes. The support command line and the native-messaging host
// end the same process, so they share one set of numbers; the host's session loop
// ends with Clean or Fatal.

#include <cstdint>
#include <string_view>

namespace zarn::core {

enum class ExitCode : std::uint8_t {
  // A support mode completed; the host: standard input ended.
  Clean = 0,
  // A support mode returned an error; the host: the session mutex was unavailable or
  // the runtime could not be built; any mode: a transport thread could not be started.
  Failed = 1,
  // The host: a framing error, a failed outbox or a privacy drain timeout.
  Fatal = 2,
  // The argument list matched no form; nothing else ran. The same number as Fatal:
  // the browser never starts the host with a bad list, so the two cannot be confused.
  InvalidArguments = 2,
  // The host: another host holds the session mutex.
  Busy = 3,
};

// "Clean", "Failed", "Fatal" (also for InvalidArguments, the same value) or "Busy":
// the name the host logs when it exits.
std::string_view to_string(ExitCode code);

// The number the process ends with.
constexpr int exit_status(ExitCode code) {
  return static_cast<int>(code);
}

}  // namespace zarn::core
