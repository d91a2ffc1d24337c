#pragma once

// The diagnostics report's base object: version, protocol, the API host allowlist, the
// log folder, the local sections and the reachability entries.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "config/allowlist.hpp"
#include "support/diagnose/reachability.hpp"

namespace zarn::host::diagnose {

// The report's own protocol number, not the native-messaging one.
inline constexpr std::uint32_t kReportProtocol = 3;

// The section members copied from the local sections; a missing one becomes null.
inline constexpr std::string_view kSectionKeys[] = {"inventory", "last_successful_connection",
                                                    "native_messaging_manifest", "proxy"};

// The base object with its log folder given, redacted.
nlohmann::json build_report_with_log_dir(const ApiHostAllowlist& allowlist,
                                         nlohmann::json local_sections,
                                         std::vector<ReachabilityEntry> entries,
                                         const std::optional<std::filesystem::path>& log_dir);

// The same with the log folder of this process (log_dir()).
nlohmann::json build_diagnostics_report(const ApiHostAllowlist& allowlist,
                                        nlohmann::json local_sections,
                                        std::vector<ReachabilityEntry> entries);

}  // namespace zarn::host::diagnose
