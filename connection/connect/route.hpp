#pragma once

// The route of one outbound connection: straight to the target host, or through an HTTP
// proxy that tunnels it.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace zarn::host::connect {

// The log target of the route lookup and the dial.
inline constexpr std::string_view kConnectLogTarget = "tavrel_host::connect";

// An HTTP proxy: host in ASCII lower case, port never 0.
struct ProxyEndpoint {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const ProxyEndpoint&) const = default;
};

struct DirectRoute {
  bool operator==(const DirectRoute&) const = default;
};

using ConnectRoute = std::variant<DirectRoute, ProxyEndpoint>;

// "host:port", with the host in square brackets when it holds a ":" (IPv6).
std::string format_authority(std::string_view host, std::uint16_t port);

// "direct", or "proxy " and the proxy's authority.
std::string format_connect_route(const ConnectRoute& route);

// True for "localhost" in any letter case, an IPv4 address in 127.0.0.0/8 and the IPv6
// address ::1, with any brackets around them. Text that is not an address is not.
bool is_loopback_host(std::string_view host);

}  // namespace zarn::host::connect
