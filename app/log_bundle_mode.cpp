/*
 * Collects what the support ZIP needs: the diagnostics report, the stored last connection, one UTC
 * reading, the Windows build, the machine name and the log directory. It then runs the bundle and
 * prints the path of the ZIP. A failed diagnostics run, a missing log directory or a failed bundle
 * returns an error before anything is printed.
 */
#include "app/log_bundle_mode.hpp"
#include "core/product_version.hpp"

#include <string>

#include "app/command_line.hpp"
#include "core/output.hpp"
#include "core/path_text.hpp"
#include "core/utc_time.hpp"
#include "logging/logging.hpp"
#include "support/diagnose/diagnostics_run.hpp"
#include "support/diagnose/local_sections.hpp"
#include "support/support_zip/bundle_inputs.hpp"
#include "support/support_zip/bundle_naming.hpp"
#include "support/support_zip/log_bundle.hpp"

namespace zarn::host {
namespace {

constexpr std::string_view kLocalTimeNotCollected = "not collected (CLI timestamps use UTC)";

}  // namespace

core::Result<void> run_log_bundle_mode(const std::filesystem::path& output_dir, std::FILE* out) {
  auto report = diagnose::collect_diagnostics();
  if (!report) return std::unexpected(report.error());
  const nlohmann::json state = diagnose::stored_last_connection();
  // One reading feeds both the bundle's timestamp and about.utc_time, so the ZIP's name and its
  // text agree.
  const std::string utc_time = core::utc_time_text();
  const auto windows_build = support_zip::windows_build_text();
  const auto logs = log_dir();
  if (!logs) return core::fail("Log directory is unavailable");

  const support_zip::LogBundleRequest request{
      .log_dir = *logs,
      .output_dir = output_dir,
      .machine_name = support_zip::bundle_machine_name(),
      .timestamp = support_zip::bundle_timestamp_from_utc(utc_time),
      .state = state,
      .diagnose = std::move(*report),
      .about = {.version = std::string(core::kProductVersion),
                .local_time = std::string(kLocalTimeNotCollected),
                .utc_time = utc_time,
                .windows_build = windows_build},
  };
  auto path = support_zip::run_log_bundle(request);
  if (!path) return std::unexpected(path.error());
  // Only the path and a newline reach out.
  return core::write_all(out, core::path_text(*path) + "\n");
}

}  // namespace zarn::host
