#include "audio/duration_text.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace zarn::audio {
namespace {

// `whole` followed by the significant digits of `fraction` / `scale` (scale a power of
// ten), then `unit`.
std::string decimal(std::uint64_t whole, std::uint64_t fraction, std::uint64_t scale,
                    std::string_view unit) {
  std::string text = fmt::format("{}", whole);
  if (fraction != 0) {
    text += '.';
    for (std::uint64_t digit_scale = scale / 10; fraction != 0 && digit_scale != 0;
         digit_scale /= 10) {
      text += static_cast<char>('0' + fraction / digit_scale);
      fraction %= digit_scale;
    }
  }
  text += unit;
  return text;
}

}  // namespace

std::string duration_debug_text(std::chrono::nanoseconds duration) {
  // Negative durations do not occur here; they are shown as their magnitude with a sign.
  const bool negative = duration.count() < 0;
  const std::uint64_t nanos = negative ? 0 - static_cast<std::uint64_t>(duration.count())
                                       : static_cast<std::uint64_t>(duration.count());
  std::string text;
  if (nanos >= 1'000'000'000) {
    text = decimal(nanos / 1'000'000'000, nanos % 1'000'000'000, 1'000'000'000, "s");
  } else if (nanos >= 1'000'000) {
    text = decimal(nanos / 1'000'000, nanos % 1'000'000, 1'000'000, "ms");
  } else if (nanos >= 1'000) {
    text = decimal(nanos / 1'000, nanos % 1'000, 1'000, "µs");
  } else {
    text = decimal(nanos, 0, 1, "ns");
  }
  return negative ? "-" + text : text;
}

}  // namespace zarn::audio
