/*
 * Carries out the tray's support actions and the Windows shell work they need: paths are turned
 * into UTF-16 units for Explorer's command line, and the Downloads folder and local time texts are
 * worked out for the ZIP request. `run_tray_action` sends each action to one handler. Diagnostics
 * and ZIP writing go through the `TrayActionDeps` functions, while log folder lookup, folder
 * creation and Explorer start-up call the platform directly. Each handler stops at its first
 * failing step and returns that error as `ActionFailed`.
 */
#include "support/tray/tray_actions.hpp"
#include "core/product_version.hpp"

#include <type_traits>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/utc_time.hpp"
#include "logging/logging.hpp"
#include "platform/api/env.hpp"
#include "platform/api/file.hpp"
#include "support/diagnose/diagnostics_run.hpp"
#include "support/diagnose/local_sections.hpp"
#include "support/diagnose/report_text.hpp"
#include "support/support_zip/bundle_inputs.hpp"

namespace zarn::host {
namespace {

// A path's own units as UTF-16: unchanged where paths are UTF-16 already (Windows).
template <class Native>
std::u16string utf16_units(const Native& native) {
  // With narrow paths the native text is read as UTF-8 and converted, so bytes that are not valid
  // UTF-8 are replaced rather than rejected.
  if constexpr (std::is_same_v<typename Native::value_type, char>) {
    return core::utf8_to_utf16(core::utf8_lossy(native));
  } else {
    // Wide paths are copied unit by unit, which only keeps their meaning when the wide character
    // is 16 bits, as on Windows.
    static_assert(sizeof(typename Native::value_type) == sizeof(char16_t));
    return std::u16string(native.begin(), native.end());
  }
}

// The reverse of `utf16_units`, chosen by the path's character type: narrow paths get lossy UTF-8,
// and 16-bit paths get the units unchanged.
template <class Char>
std::filesystem::path path_from_utf16(const std::u16string& units) {
  if constexpr (std::is_same_v<Char, char>) {
    return std::filesystem::path(core::utf16_to_utf8_lossy(units));
  } else {
    return std::filesystem::path(std::basic_string<Char>(units.begin(), units.end()));
  }
}

std::u16string native_units(const std::filesystem::path& path) {
  return utf16_units(path.native());
}

// The path as display text: an unpaired surrogate becomes U+FFFD.
std::string display_text(const std::filesystem::path& path) {
  return core::utf16_to_utf8_lossy(native_units(path));
}

std::filesystem::path path_from_units(const std::u16string& units) {
  return path_from_utf16<std::filesystem::path::value_type>(units);
}

// Turns an absent log directory into an error so callers can use the same early-return pattern as
// the other steps.
[[nodiscard]] core::Result<std::filesystem::path> the_log_dir() {
  if (auto dir = log_dir()) return *dir;
  return core::fail("Log directory is unavailable");
}

TrayActionResult failed(core::Error error) {
  return ActionFailed{std::move(error)};
}

// Diagnostics run first, so every later failure (log folder, Downloads, ZIP writer, Explorer)
// comes after one full diagnostics run. The state, Windows build and both time texts are gathered
// before any folder is resolved.
TrayActionResult download_logs(const TrayActionDeps& deps) {
  core::Result<nlohmann::json> report = deps.collect_diagnostics();
  if (!report) return failed(std::move(report.error()));

  support_zip::LogBundleRequest request;
  request.state = diagnose::stored_last_connection();
  std::optional<std::string> build = support_zip::windows_build_text();
  // One local time reading feeds both the file-name stamp and the "about" text, so the two always
  // agree.
  const LocalTimeTexts local = local_time_texts(platform::local_time());
  request.about = support_zip::BundleAbout{.version = std::string(core::kProductVersion),
                                           .local_time = local.text,
                                           .utc_time = core::utc_time_text(),
                                           .windows_build = std::move(build)};

  core::Result<std::filesystem::path> logs = the_log_dir();
  if (!logs) return failed(std::move(logs.error()));
  core::Result<std::filesystem::path> downloads = downloads_folder();
  if (!downloads) return failed(std::move(downloads.error()));
  request.log_dir = std::move(*logs);
  request.output_dir = std::move(*downloads);
  request.machine_name = support_zip::bundle_machine_name();
  request.timestamp = local.stamp;
  request.diagnose = std::move(*report);

  core::Result<std::filesystem::path> zip = deps.write_log_bundle(request);
  if (!zip) return failed(std::move(zip.error()));
  const std::string zip_text = display_text(*zip);
  // The log line is written before Explorer is started, so a saved ZIP is logged even when
  // Explorer then fails.
  ZARN_INFO(kTrayActionsLogTarget, "support logs saved", display("path", zip_text));

  // Here the ZIP already exists, so the error names its path; the user can still find the file.
  if (core::Result<void> shown = open_in_explorer(*zip, true); !shown) {
    return failed(
        std::move(shown.error())
            .context(fmt::format("Logs saved at {}, but Explorer could not open", zip_text)));
  }
  return LogsSaved{};
}

TrayActionResult open_logs_folder() {
  core::Result<std::filesystem::path> logs = the_log_dir();
  if (!logs) return failed(std::move(logs.error()));
  // The folder is created first so Explorer opens an existing folder even on a first run.
  if (auto made = platform::create_directories(*logs); !made) {
    return failed(platform::to_error(made.error()));
  }
  if (core::Result<void> opened = open_in_explorer(*logs, false); !opened) {
    return failed(std::move(opened.error()));
  }
  return FolderOpened{};
}

TrayActionResult copy_diagnostics(const TrayActionDeps& deps) {
  core::Result<nlohmann::json> report = deps.collect_diagnostics();
  if (!report) return failed(std::move(report.error()));
  return DiagnosticsText{diagnose::pretty_json_text(*report)};
}

}  // namespace

TrayActionDeps default_tray_action_deps() {
  return TrayActionDeps{.collect_diagnostics = diagnose::collect_diagnostics,
                        .write_log_bundle = [](const support_zip::LogBundleRequest& request) {
                          return support_zip::write_log_bundle(request);
                        }};
}

TrayActionResult run_tray_action(TrayAction action) {
  return run_tray_action(action, default_tray_action_deps());
}

// Only DownloadLogs and CopyDiagnostics use `deps`; OpenLogsFolder works only with the platform.
TrayActionResult run_tray_action(TrayAction action, const TrayActionDeps& deps) {
  switch (action) {
    case TrayAction::DownloadLogs:
      return download_logs(deps);
    case TrayAction::OpenLogsFolder:
      return open_logs_folder();
    case TrayAction::CopyDiagnostics:
      return copy_diagnostics(deps);
  }
  // Reached only for a value outside the enum's named members, since every named member returns
  // inside the switch.
  return failed(core::Error("unknown support action"));
}

core::Result<std::filesystem::path> downloads_folder() {
  // An empty known-folder result counts as absent and falls through to USERPROFILE, as does an
  // empty USERPROFILE to the error.
  if (auto known = platform::known_folder_downloads(); known && !known->empty()) {
    return path_from_units(*known);
  }
  if (auto profile = platform::env_var("USERPROFILE"); profile && !profile->empty()) {
    return profile->path / "Downloads";
  }
  return core::fail("Downloads folder is unavailable");
}

std::u16string quote_command_line_argument(std::u16string_view argument) {
  // Whitespace, quotes and the empty string need quotes; an argument without them, backslashes
  // included, is returned as is.
  const bool needs_quotes =
      argument.empty() || argument.find_first_of(u" \t\n\v\"") != std::u16string_view::npos;
  if (!needs_quotes) return std::u16string(argument);
  std::u16string out = u"\"";
  std::size_t backslashes = 0;
  for (const char16_t unit : argument) {
    // Backslashes are only counted here, because how many to write depends on the unit that
    // follows them.
    if (unit == u'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped; elsewhere they stay.
    const std::size_t count = unit == u'"' ? backslashes * 2 + 1 : backslashes;
    out.append(count, u'\\');
    out.push_back(unit);
    backslashes = 0;
  }
  // Example: `C:\a b\` ends with one pending backslash, written twice, giving `"C:\a b\\"` so the
  // final quote is not escaped.
  out.append(backslashes * 2, u'\\');  // the closing quote must stay a quote
  out.push_back(u'"');
  return out;
}

std::u16string explorer_command_line(const std::filesystem::path& path, bool select) {
  std::u16string line = u"explorer.exe ";
  if (select) {
    // The path's display text goes inside the quotes without any escaping, unlike the plain folder
    // form below.
    line += u"/select,\"" + core::utf8_to_utf16(display_text(path)) + u"\"";
  } else {
    line += quote_command_line_argument(native_units(path));
  }
  return line;
}

core::Result<void> open_in_explorer(const std::filesystem::path& path, bool select) {
  if (auto started = platform::start_detached_process(explorer_command_line(path, select));
      !started) {
    return std::unexpected(platform::to_error(started.error()).context("Could not open Explorer"));
  }
  return {};
}

LocalTimeTexts local_time_texts(const platform::LocalTime& t) {
  // Each field is zero-padded ({:04} year, {:02} others), so a three-digit year gets a leading
  // zero and single-digit fields get two digits.
  return LocalTimeTexts{
      .stamp = fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", t.year, t.month, t.day, t.hour,
                           t.minute, t.second),
      .text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02} (Windows local time)", t.year,
                          t.month, t.day, t.hour, t.minute, t.second)};
}

}  // namespace zarn::host
