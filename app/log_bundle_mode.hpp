#pragma once

// The command line's `--log-bundle DIRECTORY`: fills the support ZIP's request from the
// diagnostics run, the state file, the clock and the environment, and prints the path.

#include <cstdio>
#include <filesystem>

#include "core/error.hpp"

namespace zarn::host {

[[nodiscard]] core::Result<void> run_log_bundle_mode(const std::filesystem::path& output_dir,
                                                     std::FILE* out);

}  // namespace zarn::host
