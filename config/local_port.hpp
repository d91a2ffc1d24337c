#pragma once

// The daemon's local port and its override from the environment.

#include <cstdint>

#include "core/error.hpp"

namespace zarn::host {

inline constexpr std::uint16_t kDefaultLocalPort = 17373;

// The daemon's local port: ZARN_TAVREL_LOCAL_PORT, or 17373 when unset or not Unicode.
// A value that is not a decimal 16-bit number (core::parse_u16_decimal) is an
// InvalidInput error with the parser's text.
[[nodiscard]] core::Result<std::uint16_t> local_port_override();

}  // namespace zarn::host
