/*
 * Names the tray actions and runs the support worker's loop, turning an exception that escapes the
 * runner into an ActionFailed result.
 */
#include "support/tray/support_worker.hpp"

namespace zarn::host {

std::string_view to_string(TrayAction action) {
  switch (action) {
    case TrayAction::DownloadLogs:
      return "DownloadLogs";
    case TrayAction::OpenLogsFolder:
      return "OpenLogsFolder";
    case TrayAction::CopyDiagnostics:
      return "CopyDiagnostics";
  }
  // Reached only for a value outside the three enumerators.
  return "DownloadLogs";
}

namespace {

TrayActionResult run_guarded(const TrayActionRunner& run, TrayAction action) {
  try {
    return run(action);
  } catch (...) {
    return ActionFailed{core::Error("Support action panicked")};
  }
}

}  // namespace

void tray_action_worker(TrayActionReceiver actions, TrayResultSender results,
                        const TrayActionRunner& run) {
  for (;;) {
    runtime::RecvResult<TrayAction> next = actions.recv();
    if (!next.item) return;
    // A result not queued means the window closed its results.
    if (!results.try_send(run_guarded(run, *next.item)).queued()) return;
  }
}

}  // namespace zarn::host
