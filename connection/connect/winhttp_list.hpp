#pragma once

// The proxy and bypass lists of the Windows proxy settings and of WPAD/PAC answers.

#include <optional>
#include <string_view>

#include "connection/connect/route.hpp"

namespace zarn::host::connect {

// The proxy for https from a WinHTTP proxy list ("http=a:1;https=b:2", "a:1 b:2"): the
// first "https=" entry decides at once (none when it does not parse); otherwise the
// first plain entry that parses. Other "scheme=" entries are skipped; default port 80.
std::optional<ProxyEndpoint> pick_https_proxy(std::string_view list);

// Whether a bypass list names the host: "<local>" names hosts without "." or ":"; other
// entries are wildcard patterns ("*" matches any run) against the whole host, with any
// scheme ("http://") dropped.
bool bypass_list_matches(std::string_view list, std::string_view host);

}  // namespace zarn::host::connect
