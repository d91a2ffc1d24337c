#pragma once

// The support ZIP: the log files, the last connection, the diagnostics report and a short
// description of the machine in one archive named after the machine and the moment.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace zarn::host::support_zip {

// The inputs of "about.txt".
struct BundleAbout {
  std::string version;
  std::string local_time;
  std::string utc_time;
  std::optional<std::string> windows_build;  // decimal; none: "unavailable"
};

// Everything the writer needs.
struct LogBundleRequest {
  std::filesystem::path log_dir;
  std::filesystem::path output_dir;  // created with its parents when missing
  std::string machine_name;
  std::string timestamp;  // yyyyMMdd-HHmmss
  nlohmann::json state;
  nlohmann::json diagnose;
  BundleAbout about;
};

// Writes the archive into the output folder, never over an existing file and never
// leaving a partial one behind; returns its full path. Blocks the calling thread.
core::Result<std::filesystem::path> write_log_bundle(const LogBundleRequest& request);

}  // namespace zarn::host::support_zip
