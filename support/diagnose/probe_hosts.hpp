#pragma once

// Which hosts the diagnostics run probes, and in which order.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/os_string.hpp"

namespace zarn::host::diagnose {

inline constexpr std::string_view kProbeHostsVariable = "ZARN_TAVREL_PROBE_HOSTS";
// Probed when the variable gives no hosts: the product's API host.
inline constexpr std::string_view kPackagedProbeHost = "api.tavrel.example";

// The configured probe hosts, not yet cleaned: the variable's value split at every ","
// (empty pieces and blanks kept) when it is valid Unicode and not blank; else the
// packaged host alone.
std::vector<std::string> probe_hosts_from(const std::optional<core::OsString>& value);
std::vector<std::string> load_probe_hosts();

// The last successful API host first, then the configured ones: each trimmed (Unicode
// white space), ASCII letters in lower case; empty ones, ones holding "*" and repeats
// dropped.
std::vector<std::string> collect_probe_hosts(const std::optional<std::string>& last_host,
                                             const std::vector<std::string>& configured);

}  // namespace zarn::host::diagnose
