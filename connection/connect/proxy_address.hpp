#pragma once

// Parsing a proxy's address from the environment or a WinHTTP proxy list.

#include <cstdint>
#include <optional>
#include <string_view>

#include "connection/connect/route.hpp"

namespace zarn::host::connect {

// "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 address (two or more ":",
// default port), trimmed. The host comes back in ASCII lower case; none for an empty
// host, a host that is not UTF-8 or holds Unicode white space, control or format
// characters (inside brackets too), or a port that is not a decimal 1..65535 (one
// leading "+" allowed). A default port of 0 stands for "no port"
// (the result's port is then 0 when the text has none).
std::optional<ProxyEndpoint> parse_host_port(std::string_view text, std::uint16_t default_port);

// A proxy URL: an optional "http://" scheme (any letter case; any other scheme gives
// none), user information before the last "@" dropped, everything from the first "#",
// "/" or "?" dropped, then `parse_host_port`.
std::optional<ProxyEndpoint> parse_proxy_url(std::string_view text, std::uint16_t default_port);

}  // namespace zarn::host::connect
