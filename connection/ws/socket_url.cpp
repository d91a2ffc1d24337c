/*
 * Forms the WebSocket URL text for a server endpoint and reads such a URL back into a SocketUrl,
 * refusing anything outside a narrow grammar. parse_socket_url takes the scheme, then the
 * authority, then the path. It defaults the port from the scheme and overrides it only when the
 * authority ends in a port. host_header applies the same default_port rule.
 */
#include "connection/ws/socket_url.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

namespace zarn::host::ws {
namespace {

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A registered name of letters, digits, "-", "." and "_".
bool is_reg_name(std::string_view host) {
  for (char c : host) {
    if (!is_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// "[" hex digits, ":" and "." "]".
bool is_ipv6_literal(std::string_view host) {
  // Needs the two brackets and at least one character between them; only the inside is checked, so
  // "[::1]" passes.
  if (host.size() < 3 || host.front() != '[' || host.back() != ']') return false;
  for (char c : host.substr(1, host.size() - 2)) {
    if (!is_hex(c) && c != ':' && c != '.') return false;
  }
  return true;
}

[[nodiscard]] core::Result<std::uint16_t> parse_port(std::string_view text) {
  // At most five digits keeps the running value within 99999, so the uint32 cannot overflow before
  // the range check.
  if (text.empty() || text.size() > 5) return core::fail("invalid port number");
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return core::fail("invalid port number");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) return core::fail("invalid port number");
  return static_cast<std::uint16_t>(value);
}

bool is_path_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  // Printable ASCII other than space; "#" is excluded as the fragment marker, and bytes from 0x80
  // up are refused.
  return byte > 0x20 && byte < 0x7F && c != '#';
}

}  // namespace

std::string SocketUrl::host_header() const {
  // "wss" with port 443 gives only the host, while port 8443 gives "host:8443".
  if (port == default_port(secure)) return host;
  return fmt::format("{}:{}", host, port);
}

std::string socket_url(const ServerEndpoint& endpoint) {
  std::string url = endpoint.insecure ? "ws://" : "wss://";
  url += endpoint.host;
  if (endpoint.port) url += fmt::format(":{}", *endpoint.port);
  url += kSocketPath;
  return url;
}

core::Result<SocketUrl> parse_socket_url(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return core::fail("URL has no scheme");
  SocketUrl parsed;
  const std::string_view scheme = url.substr(0, scheme_end);
  if (core::ascii_equals_ignoring_case(scheme, "wss")) {
    parsed.secure = true;
  } else if (core::ascii_equals_ignoring_case(scheme, "ws")) {
    parsed.secure = false;
  } else {
    return core::fail("unsupported URL scheme");
  }

  const std::string_view rest = url.substr(scheme_end + 3);
  // The authority runs up to the first "/", "?" or "#", or to the end when none occurs.
  const std::size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  std::string_view host = authority;
  parsed.port = default_port(parsed.secure);
  const std::size_t colon = authority.rfind(':');
  // A colon separates a port only when no "]" follows it. In "[::1]" the last colon is inside the
  // brackets and no port is read, while "[::1]:9000" yields port 9000 and host "[::1]".
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    auto port = parse_port(authority.substr(colon + 1));
    if (!port) return std::unexpected(port.error());
    parsed.port = *port;
    parsed.explicit_port = true;
  }
  if (host.empty()) return core::fail("empty host");
  if (!is_reg_name(host) && !is_ipv6_literal(host)) return core::fail("invalid host character");
  parsed.host = std::string(host);

  const std::string_view path =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  // The authority already stopped at a "#", so a fragment shows up here as the path's first
  // character or later.
  if (path.find('#') != std::string_view::npos) return core::fail("URL has a fragment");
  for (char c : path) {
    if (!is_path_char(c)) return core::fail("invalid path character");
  }
  // Built by push_back and append: g++ 12 at -O3 takes a string assignment here for an
  // overlapping copy (-Wrestrict).
  if (path.empty() || path.front() != '/') parsed.path.push_back('/');
  parsed.path.append(path);
  return parsed;
}

}  // namespace zarn::host::ws
