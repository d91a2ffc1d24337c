/*
 * Assembles the diagnostics report as one JSON object: the fixed members first, then the known
 * sections taken out of `local_sections`, then the reachability array. Every string in the
 * finished tree is redacted last. `build_diagnostics_report` only supplies the process's own log
 * folder to `build_report_with_log_dir`.
 */
#include "support/diagnose/report.hpp"
#include "core/product_version.hpp"

#include "core/path_text.hpp"
#include "logging/logging.hpp"
#include "support/diagnose/redaction.hpp"

namespace zarn::host::diagnose {

nlohmann::json build_report_with_log_dir(const ApiHostAllowlist& allowlist,
                                         nlohmann::json local_sections,
                                         std::vector<ReachabilityEntry> entries,
                                         const std::optional<std::filesystem::path>& log_dir) {
  nlohmann::json report = nlohmann::json::object();
  report["version"] = core::kProductVersion;
  report["protocol"] = kReportProtocol;
  report["allowlist"] = allowlist.hosts;
  report["allowlist_source"] = to_string(allowlist.source);
  report["log_dir"] = log_dir ? nlohmann::json(core::path_text(*log_dir)) : nlohmann::json(nullptr);
  for (const std::string_view key : kSectionKeys) {
    const std::string name(key);
    // A non-object `local_sections` or an absent member gives null. Members outside kSectionKeys
    // are dropped, so {"unknown": 1} never reaches the report.
    const bool present = local_sections.is_object() && local_sections.contains(name);
    report[name] = present ? std::move(local_sections[name]) : nlohmann::json(nullptr);
  }
  nlohmann::json reachability = nlohmann::json::array();
  for (const ReachabilityEntry& entry : entries) {
    reachability.push_back(reachability_to_value(entry));
  }
  report["reachability"] = std::move(reachability);
  // Runs after every member is set, so the log folder and the section strings are redacted too.
  redact_json_strings(report);
  return report;
}

nlohmann::json build_diagnostics_report(const ApiHostAllowlist& allowlist,
                                        nlohmann::json local_sections,
                                        std::vector<ReachabilityEntry> entries) {
  return build_report_with_log_dir(allowlist, std::move(local_sections), std::move(entries),
                                   log_dir());
}

}  // namespace zarn::host::diagnose
