#pragma once

// SHA-1 (FIPS 180-4), for the WebSocket accept key only: the handshake needs it, and
// both builds share this one implementation instead of two platform libraries.

#include <array>
#include <cstdint>
#include <string_view>

namespace zarn::host::ws {

using Sha1Digest = std::array<std::uint8_t, 20>;

Sha1Digest sha1(std::string_view bytes);

}  // namespace zarn::host::ws
