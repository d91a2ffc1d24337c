#pragma once

// Sample buffers of played chunks, handed back by the session so that the capture threads
// fill them again instead of allocating. A chunk's buffer is allocated on a capture thread
// and let go on the session's: freed there, it goes back to the capture thread's malloc
// arena under that arena's lock, which costs more than placing the chunk.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace zarn::audio {

class ChunkBufferPool {
 public:
  // Buffers kept at most: a second of both channels' 64 ms chunks, more than the
  // session holds unplayed in steady streaming.
  static constexpr std::size_t kKeptBuffers = 32;

  // An empty buffer with room for `samples`: a kept one when one fits, else a new one.
  // Any thread.
  std::vector<std::int16_t> take(std::size_t samples);

  // Keeps `buffer` for a later take, unless the pool is full. Any thread.
  void give_back(std::vector<std::int16_t> buffer);

  std::size_t kept() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::int16_t>> kept_;
};

// The process's pool, shared by every capture thread and the session.
ChunkBufferPool& chunk_buffer_pool();

}  // namespace zarn::audio
