/*
 * Builds the HTTP upgrade request for the transcription socket. build_socket_request forms the URL
 * from the endpoint and parses it back, then checks the values bound for headers. It appends
 * authorization and client headers after handshake_request's fixed handshake headers. bytes()
 * writes the request line and the headers in their stored order.
 */
#include "connection/ws/upgrade_request.hpp"

#include <fmt/format.h>

#include "connection/ws/handshake_key.hpp"

namespace zarn::host::ws {

std::string UpgradeRequest::bytes() const {
  // The request target is only the path; the host travels in the Host header.
  std::string out = fmt::format("GET {} HTTP/1.1\r\n", url.path);
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

UpgradeRequest handshake_request(SocketUrl url, std::string key) {
  // url and key are moved into the request first, so the headers read them from request, not from
  // the moved-from parameters.
  UpgradeRequest request{std::move(url), std::move(key), {}, {}};
  request.headers = {
      {"Host", request.url.host_header()},
      {"Connection", "Upgrade"},
      {"Upgrade", "websocket"},
      {"Sec-WebSocket-Version", "13"},
      {"Sec-WebSocket-Key", request.key},
  };
  return request;
}

bool is_valid_header_value(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

std::expected<UpgradeRequest, DisconnectReason> build_socket_request(const ServerEndpoint& endpoint,
                                                                     SocketRequestInput input) {
  auto url = parse_socket_url(socket_url(endpoint));
  if (!url) {
    return std::unexpected(DisconnectReason::socket("bad socket url: " + url.error().full()));
  }
  std::string authorization = "Bearer " + input.token;
  // The whole "Bearer " value is checked, so a token holding a CR, LF or other control character
  // is refused before any request is built.
  if (!is_valid_header_value(authorization)) {
    return std::unexpected(DisconnectReason::socket("token is not a valid header value"));
  }
  if (!is_valid_header_value(input.capture)) {
    return std::unexpected(DisconnectReason::socket("capture handle is not a valid header value"));
  }
  UpgradeRequest request = handshake_request(std::move(*url), random_handshake_key());
  request.headers.emplace_back("Authorization", std::move(authorization));
  request.tokens.push_back(std::move(input.token));
  // The current token comes first in tokens, followed by the earlier ones in their given order.
  for (std::string& earlier : input.earlier_tokens) request.tokens.push_back(std::move(earlier));
  request.headers.emplace_back("X-Zarn-Client-Instance", std::string(input.capture));
  request.headers.emplace_back("X-Zarn-Protocol", fmt::format("{}", input.protocol));
  request.headers.emplace_back("X-Zarn-Tavrel-Info", std::move(input.identity));
  return request;
}

}  // namespace zarn::host::ws
