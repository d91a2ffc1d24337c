#pragma once

// The key pair of the WebSocket opening handshake: the client's Sec-WebSocket-Key and
// the Sec-WebSocket-Accept value the server must answer it with.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zarn::host::ws {

// Standard base64 with padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// The key for 16 given bytes: their base64 text (24 characters).
std::string handshake_key(const std::array<std::uint8_t, 16>& nonce);

// A fresh key from the operating system's random source.
std::string random_handshake_key();

// base64(SHA-1(key + the protocol's fixed GUID)).
std::string expected_accept(std::string_view key);

}  // namespace zarn::host::ws
