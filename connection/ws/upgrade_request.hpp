#pragma once

// The WebSocket upgrade request to the API server: the request line, the client's own
// handshake headers and the capture's headers, in a fixed order and nothing else.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connection/session_contract.hpp"
#include "connection/ws/socket_url.hpp"

namespace zarn::host::ws {

struct UpgradeRequest {
  SocketUrl url;
  std::string key;  // Sec-WebSocket-Key; the answer's accept key is derived from it
  std::vector<std::pair<std::string, std::string>> headers;  // in their order on the wire
  // The bearer token the Authorization header carries, then those the capture held
  // before it (none without a token): the server's texts are redacted of each.
  std::vector<std::string> tokens;

  // "GET <path> HTTP/1.1", one "Name: value" line per header, and the empty line.
  std::string bytes() const;
};

// What the socket request is made from.
struct SocketRequestInput {
  std::string token;
  std::string_view capture;  // the capture handle
  std::uint32_t protocol = 2;
  std::string identity;  // the X-Zarn-Tavrel-Info value, printable ASCII
  // The tokens the capture held before `token`, newest first: a server may echo them too.
  std::vector<std::string> earlier_tokens = {};
};

// The client's handshake: Host, Connection, Upgrade, Sec-WebSocket-Version and
// Sec-WebSocket-Key, in this order.
UpgradeRequest handshake_request(SocketUrl url, std::string key);

// A header value may hold no byte below 0x20 other than tab, and no 0x7F.
bool is_valid_header_value(std::string_view value);

// The full request for one socket, with a fresh key from the OS random source; nothing
// is sent when it fails. Failures are `Socket` reasons: "bad socket url: <fault>", then
// "token is not a valid header value", then "capture handle is not a valid header value".
[[nodiscard]] std::expected<UpgradeRequest, DisconnectReason> build_socket_request(
    const ServerEndpoint& endpoint, SocketRequestInput input);

}  // namespace zarn::host::ws
