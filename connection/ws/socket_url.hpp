#pragma once

// The API server's WebSocket URL: formed from the endpoint, then read back into the
// pieces the upgrade request and the dial need. A URL that cannot be read is refused
// with a short description of the fault.

#include <cstdint>
#include <string>
#include <string_view>

#include "connection/session_contract.hpp"
#include "core/error.hpp"
#include "core/web_ports.hpp"

namespace zarn::host::ws {

inline constexpr std::string_view kSocketPath = "/ws/transcription";

struct SocketUrl {
  bool secure = true;  // "wss" (TLS), else "ws"
  std::string host;    // as written, brackets included for an IPv6 literal
  std::uint16_t port = core::kHttpsPort;
  bool explicit_port = false;  // the URL named its port
  std::string path;            // starts with "/"

  // The Host header's value: the host, and ":port" when the URL named a port that is
  // not the scheme's default.
  std::string host_header() const;

  bool operator==(const SocketUrl&) const = default;
};

// The port a URL without one means: 443 for "wss", 80 for "ws".
constexpr std::uint16_t default_port(bool secure) {
  return secure ? core::kHttpsPort : core::kHttpPort;
}

// "wss://" + host + "/ws/transcription"; "ws" for an insecure endpoint, and ":port"
// after the host when the endpoint names a port.
std::string socket_url(const ServerEndpoint& endpoint);

// Reads an absolute ws or wss URL. Errors: "URL has no scheme", "unsupported URL scheme",
// "empty host", "invalid host character", "invalid port number", "invalid path character",
// "URL has a fragment".
[[nodiscard]] core::Result<SocketUrl> parse_socket_url(std::string_view url);

}  // namespace zarn::host::ws
