#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zarn::host {

enum class AllowlistSource { Env, Registry, Default };

// "env", "registry" or "default".
std::string_view to_string(AllowlistSource source);

// The API hosts a capture may connect to: trimmed, lower-case patterns in configured
// order. A pattern is an exact host or "*." and a domain suffix.
struct ApiHostAllowlist {
  std::vector<std::string> hosts;
  AllowlistSource source = AllowlistSource::Default;
};

// The packaged default API host patterns, as one comma-separated text.
inline constexpr std::string_view kDefaultApiHosts = "api.tavrel.example,*.tavrel.example";

// ZARN_TAVREL_API_HOSTS, else the "ApiHosts" registry value, else the default. Never fails.
ApiHostAllowlist load_api_host_allowlist();

bool api_host_allowed(const ApiHostAllowlist& allowlist, std::string_view host);

}  // namespace zarn::host
