/*
 * Picks the route for a host: when HTTPS_PROXY and NO_PROXY (upper-case name read first) give an
 * answer it wins, otherwise the platform's proxy settings decide.
 */
#include "connection/connect/discover.hpp"

#include "connection/connect/env_proxy.hpp"
#include "connection/connect/platform_proxy.hpp"

namespace zarn::host::connect {

ConnectRoute discover_proxy(std::string_view host) {
  const auto https_proxy = read_env_pair("HTTPS_PROXY", "https_proxy");
  const auto no_proxy = read_env_pair("NO_PROXY", "no_proxy");
  if (auto route = proxy_from_env(host, https_proxy, no_proxy)) return std::move(*route);
  return platform_proxy(host);
}

}  // namespace zarn::host::connect
