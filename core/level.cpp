/*
 * Keeps the latest samples in a ring alongside a running sum of their squares. Each push updates
 * that sum one sample at a time, so rms only has to divide by the fill and take a square root.
 */
#include "core/level.hpp"

#include <algorithm>
#include <cmath>

namespace zarn::core {

LevelMeter::LevelMeter(std::uint32_t rate, std::uint32_t window_ms) {
  // The product is taken in 64 bits because rate times window_ms can pass 2^32 (2^31 Hz times 2
  // ms). A result of 0 still gets one slot.
  const std::uint64_t window = std::uint64_t{rate} * window_ms / 1000;
  ring_.assign(static_cast<std::size_t>(std::max<std::uint64_t>(window, 1)), 0);
}

[[gnu::hot]] void LevelMeter::push(std::span<const std::int16_t> samples) {
  const std::size_t window = ring_.size();
  // Earlier samples would be overwritten within this call.
  const std::size_t first = samples.size() > window ? samples.size() - window : 0;
  for (std::size_t k = first; k < samples.size(); ++k) {
    const std::int64_t sample = samples[k];
    const std::int64_t old = ring_[write_index_];
    // The entry about to be overwritten leaves the sum as the new sample enters; until the ring
    // wraps, that old entry is the initial 0.
    sum_of_squares_ += sample * sample - old * old;
    ring_[write_index_] = samples[k];
    if (++write_index_ == window) write_index_ = 0;
    if (fill_ < window) ++fill_;
  }
}

float LevelMeter::rms() const {
  if (fill_ == 0) return 0.0f;
  const double mean = static_cast<double>(sum_of_squares_) / static_cast<double>(fill_);
  return static_cast<float>(std::min(std::sqrt(mean) / 32767.0, 1.0));
}

}  // namespace zarn::core
