/*
 * Keeps a channel's pending runs in a deque ordered by start: store only touches the back,
 * play_into only the front, and shift rewrites every start.
 */
#include "session/playout_buffer.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "audio/chunk_buffer_pool.hpp"
#include "session/wide_int.hpp"

namespace zarn::host {

namespace {

// Returns the largest uint64 instead of wrapping, so starts and block ends near the top of the
// range keep their order.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

[[gnu::hot]] void PlayoutBuffer::store(std::uint64_t start, std::vector<std::int16_t> samples) {
  while (!runs_.empty() && runs_.back().start >= start) runs_.pop_back();
  if (!runs_.empty()) {
    Run& previous = runs_.back();
    // Example: a run at 300 of 100 samples, with a store at 350, is cut to 50 samples; a run
    // ending before the new start is untouched.
    if (previous.samples.size() > start - previous.start) {
      previous.samples.resize(start - previous.start);
    }
  }
  runs_.push_back(Run{start, std::move(samples)});
}

void PlayoutBuffer::shift(std::uint64_t by) {
  std::deque<Run> shifted;
  for (Run& run : runs_) {
    const std::uint64_t start = saturating_add(run.start, by);
    // Only saturation makes two starts equal; the later run is then discarded with its samples.
    if (!shifted.empty() && shifted.back().start == start) continue;
    shifted.push_back(Run{start, std::move(run.samples)});
  }
  runs_ = std::move(shifted);
}

[[gnu::hot]] void PlayoutBuffer::play_into(std::uint64_t begin, std::span<std::int16_t> block) {
  const std::uint64_t end = saturating_add(begin, block.size());
  while (!runs_.empty() && runs_.front().start < end) {
    Run& run = runs_.front();
    // Computed in 128 bits because a run starting near the top of the 64-bit range can end beyond
    // it.
    const U128 run_end = static_cast<U128>(run.start) + run.samples.size();
    const std::uint64_t from = std::max(run.start, begin);
    const auto to = static_cast<std::uint64_t>(std::min<U128>(run_end, end));
    if (from < to) {
      std::copy(run.samples.begin() + static_cast<std::ptrdiff_t>(from - run.start),
                run.samples.begin() + static_cast<std::ptrdiff_t>(to - run.start),
                block.begin() + static_cast<std::ptrdiff_t>(from - begin));
    }
    if (run_end <= end) {
      audio::chunk_buffer_pool().give_back(std::move(run.samples));
      runs_.pop_front();
      continue;
    }
    // The run reaches past the block: its rest waits for the next one.
    run.samples.erase(run.samples.begin(),
                      run.samples.begin() + static_cast<std::ptrdiff_t>(end - run.start));
    run.start = end;
    break;
  }
}

}  // namespace zarn::host
