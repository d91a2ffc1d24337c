#pragma once

// The tray's support worker: the thread "zarn-support" runs the support actions that the
// tray window queues, one at a time, and hands each result back to the window.

#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "runtime/bounded_queue.hpp"

namespace zarn::host {

// The support action chosen in the tray menu.
enum class TrayAction { DownloadLogs, OpenLogsFolder, CopyDiagnostics };

std::string_view to_string(TrayAction action);

// What an action gives back to the window.
struct LogsSaved {};
struct FolderOpened {};
struct DiagnosticsText {
  std::string text;
};
struct ActionFailed {
  core::Error error;
};
using TrayActionResult = std::variant<LogsSaved, FolderOpened, DiagnosticsText, ActionFailed>;

// The window queues at most one action: a second one is refused while one runs.
inline constexpr std::size_t kTrayActionQueueCapacity = 1;
// Results are never refused for room: at most one action runs, and the window drains
// them on every timer tick.
inline constexpr std::size_t kTrayResultQueueCapacity = static_cast<std::size_t>(-1);

using TrayActionSender = runtime::QueueSender<TrayAction>;
using TrayActionReceiver = runtime::QueueReceiver<TrayAction>;
using TrayResultSender = runtime::QueueSender<TrayActionResult>;
using TrayResultReceiver = runtime::QueueReceiver<TrayActionResult>;

// Runs one action to completion on the calling thread.
using TrayActionRunner = std::function<TrayActionResult(TrayAction)>;

inline constexpr std::string_view kSupportThreadName = "zarn-support";

// The worker's loop: takes the next action (ends when the action queue is closed), runs
// it, and sends its result (ends when the result queue is closed). An exception that
// escapes the runner becomes the failure "Support action panicked"; the worker goes on.
void tray_action_worker(TrayActionReceiver actions, TrayResultSender results,
                        const TrayActionRunner& run);

}  // namespace zarn::host
