/*
 * Writes the support log bundle for the CLI. It gathers a diagnostics report, the last successful
 * connection, the UTC time and the Windows build, then hands them with the log directory to
 * `support_zip::run_log_bundle`. On success it prints the bundle's path on one line to `out`. Any
 * failing step returns its error before a bundle is written.
 */
#include "host/log_bundle_mode.hpp"

#include <string>

#include "audio/capture/process_loopback.hpp"
#include "core/path_text.hpp"
#include "core/utc_time.hpp"
#include "host/cli.hpp"
#include "host/diagnose/diagnostics_run.hpp"
#include "host/logging.hpp"
#include "host/output.hpp"
#include "host/state_file.hpp"
#include "host/support_zip/bundle_naming.hpp"
#include "host/support_zip/log_bundle.hpp"
#include "platform/api/env.hpp"

namespace zarn::host {
namespace {

// Local time is never read here; the bundle's about section carries this fixed text in its place.
constexpr std::string_view kLocalTimeNotCollected = "not collected (CLI timestamps use UTC)";

nlohmann::json last_connection_value() {
  const auto last = read_last_successful_connection();
  // With no recorded connection the bundle's state is JSON null rather than an empty object.
  if (!last) return nullptr;
  return nlohmann::json{{"api_host", last->api_host}, {"at", last->at}};
}

std::optional<std::string> windows_build_text() {
  // When the build number cannot be read, the about section gets no value for the Windows build.
  const auto build = audio::windows_build_number();
  if (!build) return std::nullopt;
  return std::to_string(*build);
}

}  // namespace

core::Result<void> run_log_bundle_mode(const std::filesystem::path& output_dir, std::FILE* out) {
  auto report = diagnose::collect_diagnostics();
  // Diagnostics are collected first; if they fail nothing else is gathered and no bundle is made.
  if (!report) return std::unexpected(report.error());
  const nlohmann::json state = last_connection_value();
  const std::string utc_time = core::utc_time_text();
  const auto windows_build = windows_build_text();
  const auto logs = log_dir();
  // The bundle's timestamp is derived from the same `utc_time` text that appears in the about
  // section, so the two always agree.
  if (!logs) return core::fail("Log directory is unavailable");

  const support_zip::LogBundleRequest request{
      .log_dir = *logs,
      .output_dir = output_dir,
      .machine_name = platform::env_text("COMPUTERNAME").value_or("unknown"),
      .timestamp = support_zip::bundle_timestamp_from_utc(utc_time),
      .state = state,
      .diagnose = std::move(*report),
      .about = {.version = std::string(kProductVersion),
                .local_time = std::string(kLocalTimeNotCollected),
                .utc_time = utc_time,
                .windows_build = windows_build},
  };
  auto path = support_zip::run_log_bundle(request);
  if (!path) return std::unexpected(path.error());
  // The path is written as UTF-8 text followed by a newline; a failed write is the call's result.
  return write_all(out, core::path_text(*path) + "\n");
}

}  // namespace zarn::host
