#pragma once

// The HTTP proxy tunnel: the CONNECT request and the reader of the proxy's reply. The
// reader takes the reply one byte at a time, so the caller never reads past the reply
// header: every byte after it belongs to the tunnel (the TLS server hello). A refusal's
// text holds its status code only, never the proxy's reason phrase, headers or body.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "connection/connect/connect_failure.hpp"

namespace zarn::host::connect {

// A reply header longer than this without its blank line is refused.
inline constexpr std::size_t kProxyReplyHeadLimit = 8192;

// The CONNECT request for `authority` (host ":" port, an IPv6 host in brackets), sent
// as one piece; no other header.
std::string connect_request(std::string_view authority, std::string_view version);

// The status code of a proxy reply header: the first line must be valid UTF-8, its
// first token start with "HTTP/1." and be at least 7 characters long, and its second
// token be a decimal number up to 65535 (a leading "+" allowed).
std::optional<std::uint16_t> parse_proxy_status(std::string_view head);

// The failure of a CONNECT request that could not be written.
[[nodiscard]] ConnectFailure proxy_write_failure(std::string_view error_text);

class ProxyReplyReader {
 public:
  enum class State : std::uint8_t {
    Reading,   // feed the next byte
    Admitted,  // the proxy answered 2xx: the tunnel stands
    Failed,    // see failure()
  };

  // Takes the next byte of the connection. Ignored once the reader has an outcome.
  State feed(char byte);
  // The connection ended before the header did.
  State on_eof();
  // Reading from the connection failed with this text.
  State on_read_error(std::string_view error_text);

  State state() const { return state_; }
  // The status code once the header was complete and had one.
  std::optional<std::uint16_t> status() const { return status_; }
  // Valid in the Failed state.
  const ConnectFailure& failure() const { return failure_; }
  // The header bytes read so far.
  std::string_view head() const { return head_; }

 private:
  State fail(ConnectFailure failure);
  State finish_head();

  std::string head_;
  State state_ = State::Reading;
  std::optional<std::uint16_t> status_;
  ConnectFailure failure_;
};

}  // namespace zarn::host::connect
