#pragma once

// The proxy the environment asks for: HTTPS_PROXY / https_proxy and NO_PROXY / no_proxy.

#include <optional>
#include <string>
#include <string_view>

#include "connection/connect/route.hpp"

namespace zarn::host::connect {

// The first variable of a pair ("HTTPS_PROXY", "https_proxy") that is set and valid
// Unicode decides: its untrimmed value, or none when that value is blank (the second is
// then not read). The second is read only when the first is unset or not Unicode.
std::optional<std::string> read_env_pair(std::string_view first, std::string_view second);

// Whether a NO_PROXY list (entries split at tabs, blanks and commas) names the host: "*"
// names every host; ".example.com", "*.example.com" and "example.com:8443" name
// example.com and every host below it, not badexample.com.
bool no_proxy_matches(std::string_view list, std::string_view host);

// The environment's answer for a host: `Direct` when NO_PROXY names it or HTTPS_PROXY is
// not an http:// proxy (logged), the proxy of HTTPS_PROXY (default port 1080), or none
// when the environment configures nothing.
std::optional<ConnectRoute> proxy_from_env(std::string_view host,
                                           const std::optional<std::string>& https_proxy,
                                           const std::optional<std::string>& no_proxy);

}  // namespace zarn::host::connect
