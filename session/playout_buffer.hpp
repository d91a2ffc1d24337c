#pragma once

// A channel's placed audio waiting to be played: runs of samples by playout position, in
// ascending order and never overlapping. Chunks arrive in order nearly always, so a run is
// stored at the back and played from the front: a queue of runs, with no tree to walk and
// no node to allocate per chunk.

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace zarn::host {

class PlayoutBuffer {
 public:
  struct Run {
    std::uint64_t start = 0;  // playout position of the first sample
    std::vector<std::int16_t> samples;
  };

  bool empty() const { return runs_.empty(); }
  void clear() { runs_.clear(); }

  // Stores `samples` at `start`: every run at or after it goes, and the run before it is
  // cut to end there. The buffer takes the vector over.
  void store(std::uint64_t start, std::vector<std::int16_t> samples);

  // Moves every run `by` samples later, saturating at the end of the 64-bit range (where a
  // run that lands on its predecessor's position is dropped).
  void shift(std::uint64_t by);

  // Copies what lies in [begin, begin + block.size()) into `block` at its offset, leaving
  // the rest of `block` as it is, and drops everything before the block's end. A run
  // played to its end gives its buffer back to the capture threads' pool.
  void play_into(std::uint64_t begin, std::span<std::int16_t> block);

  // The runs, oldest first.
  auto begin() const { return runs_.begin(); }
  auto end() const { return runs_.end(); }

 private:
  std::deque<Run> runs_;
};

}  // namespace zarn::host
