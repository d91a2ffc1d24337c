#pragma once

// The tray's three support actions, run on the support worker: save a support ZIP into
// the Downloads folder and show it in Explorer, open the logs folder, and produce the
// diagnostics report as text for the clipboard. Every failure comes back as ActionFailed.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "platform/api/tray_shell.hpp"
#include "support/support_zip/log_bundle.hpp"
#include "support/tray/support_worker.hpp"

namespace zarn::host {

inline constexpr std::string_view kTrayActionsLogTarget = "tavrel_host::tray::actions";

// The diagnostics run and the ZIP writer the actions use; tests put fakes in.
struct TrayActionDeps {
  std::function<core::Result<nlohmann::json>()> collect_diagnostics;
  std::function<core::Result<std::filesystem::path>(const support_zip::LogBundleRequest&)>
      write_log_bundle;
};

TrayActionDeps default_tray_action_deps();

// Runs the action on the calling thread (blocking) and returns its outcome.
TrayActionResult run_tray_action(TrayAction action);
TrayActionResult run_tray_action(TrayAction action, const TrayActionDeps& deps);

// The user's Downloads folder: the known folder, else USERPROFILE joined with
// "Downloads"; neither: "Downloads folder is unavailable".
[[nodiscard]] core::Result<std::filesystem::path> downloads_folder();

// Starts Explorer on the folder (`select` false) or on the folder holding the file with
// the file selected (`select` true), without waiting for it.
[[nodiscard]] core::Result<void> open_in_explorer(const std::filesystem::path& path, bool select);

// Explorer's command line: `explorer.exe /select,"<path>"` (the path as display text,
// not escaped further), or `explorer.exe <path>` quoted by the Windows rules.
std::u16string explorer_command_line(const std::filesystem::path& path, bool select);

// One argument quoted by the rules Windows programs use to split their command line;
// unchanged when it needs no quoting.
std::u16string quote_command_line_argument(std::u16string_view argument);

// The file-name stamp "yyyyMMdd-HHmmss" and the text "YYYY-MM-DDTHH:MM:SS (Windows local
// time)" of one local time reading.
struct LocalTimeTexts {
  std::string stamp;
  std::string text;
};
LocalTimeTexts local_time_texts(const platform::LocalTime& time);

}  // namespace zarn::host
