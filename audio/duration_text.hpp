#pragma once

// The short text of a duration as logs and messages show it: "10s", "1.5s", "250ms",
// "62.5µs", "0ns". The largest unit in which the whole part is non-zero (seconds,
// milliseconds, microseconds, nanoseconds), with every significant fractional digit and
// no trailing zeros.

#include <chrono>
#include <string>

namespace zarn::audio {

std::string duration_debug_text(std::chrono::nanoseconds duration);

}  // namespace zarn::audio
