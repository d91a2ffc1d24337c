#pragma once

// The whole life of the native-messaging host (`--legacy-native`): single-instance
// mutex, tray, runtime, allowlist, standard-output writer and standard-input reader,
// the session loop on the main thread, then everything taken down in order.

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "host/exit_code.hpp"
#include "host/singleton.hpp"
#include "host/stdio.hpp"
#include "host/tray/tray.hpp"

namespace zarn::host {

inline constexpr std::string_view kLegacyLogTarget = "tavrel_host::legacy";

// What the host starts with; the defaults are the process's own. Tests replace them.
struct LegacyHostDeps {
  std::function<SessionMutex()> acquire_mutex = acquire_session_mutex;
  std::function<core::Result<TrayHandle>(TrayStatusReader)> start_tray =
      [](TrayStatusReader status) { return host::start_tray(std::move(status)); };
  // Standard input and output; none means the process's own.
  std::function<std::unique_ptr<ByteSource>()> input;
  std::function<std::unique_ptr<ByteSink>()> output;
};

// Runs the host and returns its exit code: Clean at the end of standard input, Failed
// when the mutex or the runtime cannot be set up, Fatal after a framing error, a failed
// outbox or a privacy drain timeout, Busy when another host holds the mutex (after
// writing one busy presence straight to standard output).
ExitCode run_legacy_host();
ExitCode run_legacy_host(const LegacyHostDeps& deps);

}  // namespace zarn::host
