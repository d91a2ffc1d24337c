// Times the support ZIP writer on a given log folder: each run writes one archive into a
// fresh folder (create-new, Deflate level 6, flushed to disk) and prints its wall time in
// seconds, one line per run. tools/zip_bench.py runs it beside Python's zipfile.
//
// Usage: zarn-zip-bench LOG_DIR OUT_DIR RUNS

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "support/support_zip/log_bundle.hpp"

namespace {

using zarn::host::support_zip::LogBundleRequest;

int run(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: zarn-zip-bench LOG_DIR OUT_DIR RUNS\n");
    return 2;
  }
  const std::filesystem::path log_dir = argv[1];
  const std::filesystem::path out_dir = argv[2];
  const int runs = std::stoi(argv[3]);
  for (int i = 0; i < runs; ++i) {
    const LogBundleRequest request{.log_dir = log_dir,
                                   .output_dir = out_dir / ("run-" + std::to_string(i)),
                                   .machine_name = "bench",
                                   .timestamp = "20260101-000000",
                                   .state = nullptr,
                                   .diagnose = nlohmann::json::object(),
                                   .about = {.version = "0.5.0",
                                             .local_time = "not collected (CLI timestamps use UTC)",
                                             .utc_time = "2026-01-01T00:00:00.000Z",
                                             .windows_build = std::nullopt}};
    const auto start = std::chrono::steady_clock::now();
    const auto path = zarn::host::support_zip::write_log_bundle(request);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!path) {
      std::fprintf(stderr, "%s\n", path.error().full().c_str());
      return 1;
    }
    std::printf("%.6f\n", took.count());
    std::filesystem::remove(*path);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return run(argc, argv);
}
