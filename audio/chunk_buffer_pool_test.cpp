/*
 * Checks that a given-back buffer comes back emptied with the same storage, and that the pool
 * keeps at most kKeptBuffers and never hands out a kept buffer smaller than the take asks for.
 */
#include "audio/chunk_buffer_pool.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace zarn::audio {
namespace {

TEST(ChunkBufferPool, ReusesAGivenBackBufferEmptiedWithItsRoom) {
  ChunkBufferPool pool;
  std::vector<std::int16_t> first = pool.take(1024);
  EXPECT_TRUE(first.empty());
  EXPECT_GE(first.capacity(), 1024u);
  first.assign(1024, 7);
  const std::int16_t* storage = first.data();
  pool.give_back(std::move(first));

  const std::vector<std::int16_t> again = pool.take(1024);
  // Equal data pointers show that the storage was reused rather than reallocated.
  EXPECT_EQ(again.data(), storage);
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(pool.kept(), 0u);
}

TEST(ChunkBufferPool, KeepsABoundedNumberAndNoBufferTooSmallForTheTake) {
  ChunkBufferPool pool;
  for (std::size_t i = 0; i < ChunkBufferPool::kKeptBuffers + 5; ++i) {
    pool.give_back(std::vector<std::int16_t>(16));
  }
  pool.give_back(std::vector<std::int16_t>());  // no storage: nothing to keep
  EXPECT_EQ(pool.kept(), ChunkBufferPool::kKeptBuffers);

  // Kept buffers hold 16 samples: a take of 1024 gets a buffer of its own.
  const std::vector<std::int16_t> big = pool.take(1024);
  EXPECT_GE(big.capacity(), 1024u);
  // The count is unchanged because take looks only at the last kept buffer, finds its 16 samples
  // too few for 1024, and leaves it in place.
  EXPECT_EQ(pool.kept(), ChunkBufferPool::kKeptBuffers);
}

}  // namespace
}  // namespace zarn::audio
