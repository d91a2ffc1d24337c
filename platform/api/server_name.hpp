#pragma once

// What a TLS server name is: a DNS name (sent as SNI, checked against the certificate's
// DNS names) or an IP address (no SNI, checked against its IP addresses).

#include <cstdint>
#include <optional>
#include <string_view>

namespace zarn::platform {

enum class ServerNameKind : std::uint8_t { Dns, Ip };

// The kind of `name`, or nothing for text that is neither an IPv4 or IPv6 address nor
// a DNS name (labels of 1 to 63 letters, digits, '-' or '_', not starting or ending
// with '-', at most 253 bytes, an optional final dot, a last label not all digits).
std::optional<ServerNameKind> classify_server_name(std::string_view name);

}  // namespace zarn::platform
