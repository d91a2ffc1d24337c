/*
 * Keeps up to kKeptBuffers emptied sample vectors behind one mutex so that take can hand back
 * storage that was given back earlier. take tries only the most recently kept buffer and uses it
 * only when its capacity fits. Otherwise it returns a fresh vector.
 */
#include "audio/chunk_buffer_pool.hpp"

#include <utility>

namespace zarn::audio {

// The lock covers only moving the buffer out of kept_; clear and reserve run after it is released.
// Only the last kept buffer is tried, so if it is too small a new one is allocated even when an
// older kept buffer would fit.
std::vector<std::int16_t> ChunkBufferPool::take(std::size_t samples) {
  std::vector<std::int16_t> buffer;
  {
    std::lock_guard lock(mutex_);
    if (!kept_.empty() && kept_.back().capacity() >= samples) {
      buffer = std::move(kept_.back());
      kept_.pop_back();
    }
  }
  buffer.clear();
  buffer.reserve(samples);
  return buffer;
}

void ChunkBufferPool::give_back(std::vector<std::int16_t> buffer) {
  // A vector with no storage would save no allocation later, so it is not kept.
  if (buffer.capacity() == 0) return;
  std::lock_guard lock(mutex_);
  if (kept_.size() < kKeptBuffers) {
    // Reserving the full kKeptBuffers once means later push_backs never reallocate kept_ while the
    // lock is held.
    if (kept_.capacity() < kKeptBuffers) kept_.reserve(kKeptBuffers);
    kept_.push_back(std::move(buffer));
  }
  // A buffer not kept is freed with the parameter, after the lock is let go.
}

std::size_t ChunkBufferPool::kept() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

// A function-local static is built on first call, and C++ makes that initialisation thread-safe.
ChunkBufferPool& chunk_buffer_pool() {
  static ChunkBufferPool pool;
  return pool;
}

}  // namespace zarn::audio
