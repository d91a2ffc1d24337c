#pragma once

// The support ZIP: the log files, the last connection, the diagnostics report and a short
// description of the machine in one archive named after the machine and the moment.

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "support/support_zip/zip_writer.hpp"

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
[[nodiscard]] core::Result<std::filesystem::path> write_log_bundle(const LogBundleRequest& request);

// The command line's entry: `write_log_bundle`, its result unchanged.
[[nodiscard]] core::Result<std::filesystem::path> run_log_bundle(const LogBundleRequest& request);

// Log files larger than this are left out (listed in "about.txt").
inline constexpr std::uint64_t kMaxLogFileBytes = 50ull * 1024 * 1024;

// Test seams of the writer: the archive's field limits, and a wrapper around the
// archive file's sink (for instance one that fails after some bytes).
struct BundleWriterSeams {
  ZipLimits limits{};
  std::function<std::unique_ptr<ByteSink>(ByteSink& file)> wrap_archive{};
};
[[nodiscard]] core::Result<std::filesystem::path> write_log_bundle(const LogBundleRequest& request,
                                                                   const BundleWriterSeams& seams);

}  // namespace zarn::host::support_zip
