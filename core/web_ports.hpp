#pragma once

// The ports a URL or an origin means when it names none.

#include <cstdint>

namespace zarn::core {

// https and wss: the API server, the reachability probes and the page's origins.
inline constexpr std::uint16_t kHttpsPort = 443;
// http and ws.
inline constexpr std::uint16_t kHttpPort = 80;

}  // namespace zarn::core
