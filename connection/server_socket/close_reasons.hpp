#pragma once

// How the ways a server socket ends map onto a DisconnectReason: the server's Close,
// a stream that ends without one, an upgrade the server refused, a failed dial.

#include <cstdint>
#include <string>
#include <string_view>

#include "connection/connect/connect_failure.hpp"
#include "connection/session_contract.hpp"

namespace zarn::host::server_socket {

// A received Close with a close frame: the code as on the wire (4410 Evicted, 4409
// SessionConflict, 1008 AuthRejected, 1011 Upstream, 1000 Normal, dropping the reason
// text; any other code is Other with the reason text as received).
[[nodiscard]] DisconnectReason close_reason_from_frame(std::uint16_t code, std::string reason);

// A received Close without a close frame: Other with code 1005 and an empty reason.
[[nodiscard]] DisconnectReason close_reason_without_frame();

// The Socket text for a server stream that ended without a Close.
std::string_view connection_ended_text();

// The standard reason phrase of an HTTP status code, or "<unknown status code>".
std::string_view http_reason_phrase(std::uint16_t status);

// "upgrade rejected: HTTP <code> <reason phrase>".
std::string upgrade_refused_text(std::uint16_t status);

// An upgrade answered with another status than 101: 401 and 403 are AuthRejected, any
// other status is Socket "upgrade rejected: HTTP <code> <reason phrase>".
[[nodiscard]] DisconnectReason upgrade_refused_reason(std::uint16_t status);

// A failed dial, TLS handshake or connect budget: Connect with the failure's class word
// and shown detail.
[[nodiscard]] DisconnectReason connect_failure_reason(const connect::ConnectFailure& failure);

}  // namespace zarn::host::server_socket
