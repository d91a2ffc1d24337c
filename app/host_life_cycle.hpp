#pragma once

// The whole life of the native-messaging host (`--legacy-native`): single-instance
// mutex, tray, runtime, allowlist, standard-output writer and standard-input reader,
// the session loop on the main thread, then everything taken down in order.

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "app/single_instance.hpp"
#include "core/error.hpp"
#include "core/exit_code.hpp"
#include "native_messaging/stdio.hpp"
#include "support/tray/tray.hpp"

namespace zarn::host {

inline constexpr std::string_view kHostLifeCycleLogTarget = "tavrel_host::legacy";

// What the host starts with; the defaults are the process's own. Tests replace them.
struct HostLifeCycleDeps {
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
core::ExitCode run_host_life_cycle();
core::ExitCode run_host_life_cycle(const HostLifeCycleDeps& deps);

}  // namespace zarn::host
