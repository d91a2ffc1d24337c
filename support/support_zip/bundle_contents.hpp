#pragma once

// What the support ZIP says besides the log files: the key check on the diagnostics
// report, the lines that list skipped log files, and "about.txt".

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "support/support_zip/log_bundle.hpp"

namespace zarn::host::support_zip {

// The one gate on what the report may carry into the archive: fails with
// "forbidden diagnose JSON key: <key>" for the first key, depth first and in key order,
// whose ASCII-lower-case form contains "token" or "authorization". Values are not looked
// at.
[[nodiscard]] core::Result<void> check_diagnose_json_keys(const nlohmann::json& value);

// Why a log file was left out of the archive.
enum class SkipReason { NameContainsToken, CouldNotOpen, CouldNotInspect, SymbolicLink, TooLarge };

// The line "about.txt" lists for a skipped file; `system_error` is the system's text for
// the two reasons that carry one.
std::string skip_text(std::string_view name, SkipReason reason, std::string_view system_error = {});

// Whether a log file's name keeps it out of the archive unopened.
bool name_contains_token(std::string_view name);

// "about.txt": five lines, then the skipped files when there are any.
std::string about_text(const BundleAbout& about, const std::vector<std::string>& skipped);

}  // namespace zarn::host::support_zip
