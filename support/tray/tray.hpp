#pragma once

// Starting and stopping the tray: the thread "zarn-tray" with its hidden window, the
// notification-area icon and the support worker behind the menu. The host starts it after
// taking the session mutex and stops it last; without a tray the host runs on.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "core/error.hpp"
#include "support/tray/support_worker.hpp"
#include "support/tray/tray_status.hpp"
#include "support/tray/tray_window.hpp"

namespace zarn::host {

// A started tray, owned by the host.
class TrayHandle {
 public:
  TrayHandle() = default;
  TrayHandle(TrayHandle&&) noexcept = default;
  TrayHandle& operator=(TrayHandle&&) noexcept = default;
  ~TrayHandle();

  const std::shared_ptr<TrayControl>& control() const { return control_; }

 private:
  friend core::Result<TrayHandle> start_tray(TrayStatusReader, TrayActionRunner);
  friend void stop_tray(TrayHandle handle);

  std::shared_ptr<TrayControl> control_;
  std::shared_ptr<std::atomic<bool>> finished_;
  std::thread thread_;
};

// How long start-up waits for the tray thread's report; past it the host runs on without
// a tray rather than delay the browser's session.
inline constexpr auto kTrayReadyTimeout = std::chrono::seconds(2);
// How long the exit waits for the tray thread to end; past it the thread is left
// behind, so a stuck window never holds up the exit.
inline constexpr auto kTrayStopWait = std::chrono::milliseconds(100);
inline constexpr std::string_view kTrayThreadName = "zarn-tray";

// Starts the tray thread with the reading end of the status cell and waits up to 2 s for
// it to report ready. Errors: the thread's own ("Could not add tray icon", ...) or "tray
// startup timed out"; the thread is then left to itself. `run` carries out the menu's
// support actions on the worker (run_tray_action by default).
[[nodiscard]] core::Result<TrayHandle> start_tray(TrayStatusReader status);
[[nodiscard]] core::Result<TrayHandle> start_tray(TrayStatusReader status, TrayActionRunner run);

// Closes the window and waits up to 100 ms for the thread to end (joined), else leaves it.
void stop_tray(TrayHandle handle);

}  // namespace zarn::host
