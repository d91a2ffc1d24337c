#pragma once

// The whole life of the native-messaging host (`--legacy-native`): single-instance
// mutex, tray, runtime, allowlist, standard-output writer and standard-input reader,
// the session loop on the main thread, then everything taken down in order.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "core/error.hpp"
#include "host/singleton.hpp"
#include "host/stdio.hpp"
#include "host/tray.hpp"

namespace zarn::host {

inline constexpr std::string_view kLegacyLogTarget = "tavrel_host::legacy";

// Exit codes of the host.
inline constexpr std::uint8_t kExitClean = 0;
inline constexpr std::uint8_t kExitSetupFailed = 1;  // mutex unavailable, runtime not built
inline constexpr std::uint8_t kExitFatal = 2;        // framing error, outbox failed, drain timeout
inline constexpr std::uint8_t kExitBusy = 3;         // another host holds the mutex

// What the host starts with; the defaults are the process's own. Tests replace them.
struct LegacyHostDeps {
  std::function<SessionMutex()> acquire_mutex = acquire_session_mutex;
  std::function<core::Result<TrayHandle>(TrayStatusReader)> start_tray = host::start_tray;
  // Standard input and output; none means the process's own.
  std::function<std::unique_ptr<ByteSource>()> input;
  std::function<std::unique_ptr<ByteSink>()> output;
};

// Runs the host and returns its exit code: 0 at the end of standard input, 1 when the
// mutex or the runtime cannot be set up, 2 after a framing error, a failed outbox or a
// privacy drain timeout, 3 when another host holds the mutex (after writing one busy
// presence straight to standard output).
std::uint8_t run_legacy_host();
std::uint8_t run_legacy_host(const LegacyHostDeps& deps);

}  // namespace zarn::host
