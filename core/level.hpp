#pragma once

// Sliding-window energy meter over the most recent 16-bit samples.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zarn::core {

class LevelMeter {
 public:
  // The window is rate * window_ms / 1000 samples (at least 1).
  LevelMeter(std::uint32_t rate, std::uint32_t window_ms);

  // Feeds samples; one step per sample, only the last `window` of them matter.
  void push(std::span<const std::int16_t> samples);

  // The RMS of the samples in the window (of those pushed so far until it has filled),
  // relative to 32767 and capped at 1.0; 0.0 before any sample.
  float rms() const;

  std::size_t window() const { return ring_.size(); }

 private:
  std::vector<std::int16_t> ring_;  // `window` entries, zero at creation
  std::size_t write_index_ = 0;
  std::size_t fill_ = 0;             // samples pushed, capped at the window
  std::int64_t sum_of_squares_ = 0;  // of the ring's entries
};

}  // namespace zarn::core
