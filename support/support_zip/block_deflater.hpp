#pragma once

// Raw Deflate of one stream at a time, compressed in blocks side by side on a few worker
// threads and handed out in order.
//
// Each block is kBlockSize bytes of input (the last one less), primed with the 32 KiB of
// input before it, so matches reach back across the seam as in a single stream. A block
// ends on a byte boundary with an empty stored block (a sync flush) and the stream's last
// block ends the stream, so the blocks joined are one Deflate stream that any inflater
// reads. The bytes out depend only on the bytes in: not on how they were split into
// writes, nor on the number of threads.
//
// Besides the block being filled, fewer than kBlocksInFlight blocks are held between
// calls: a writer faster than the workers waits for the oldest.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "core/error.hpp"

namespace zarn::host::support_zip {

class BlockDeflater {
 public:
  // Takes the stream's compressed bytes, in order.
  using Emit = std::function<core::Result<void>(std::span<const std::uint8_t>)>;

  static constexpr std::size_t kBlockSize = 128 * 1024;
  static constexpr std::size_t kDictionarySize = 32 * 1024;  // Deflate's window
  static constexpr unsigned kMaxWorkers = 4;
  static constexpr std::size_t kBlocksInFlight = 2 * kMaxWorkers;
  static_assert(kBlockSize >= kDictionarySize);

  // `workers` threads (at most kMaxWorkers), started at the first block; none, or none
  // that the system would start: every block is compressed on the calling thread.
  BlockDeflater(int level, unsigned workers);
  BlockDeflater(const BlockDeflater&) = delete;
  BlockDeflater& operator=(const BlockDeflater&) = delete;
  // Drops the blocks no worker has taken and ends the workers once their blocks are done.
  ~BlockDeflater();

  // The threads to use on this machine: one per core up to kMaxWorkers, none on one core.
  static unsigned default_workers();

  // Adds bytes to the stream and emits the blocks done by now.
  [[nodiscard]] core::Result<void> write(std::span<const std::uint8_t> bytes, const Emit& emit);
  // Ends the stream and emits the rest of it; the next write starts a new stream. After
  // a failure the deflater is not used again (its destructor still ends cleanly).
  [[nodiscard]] core::Result<void> finish(const Emit& emit);

 private:
  struct Block {
    std::vector<std::uint8_t> input;
    std::vector<std::uint8_t> dictionary;
    bool last = false;
    std::vector<std::uint8_t> output;
    bool deflated = false;  // set under mutex_ by a worker (or at once, with none)
    bool ok = true;
  };

  class Compressor;

  [[nodiscard]] core::Result<void> submit(bool last, const Emit& emit);
  bool front_deflated();
  [[nodiscard]] core::Result<void> emit_front(const Emit& emit);
  void start_workers();
  void work(Compressor& compressor);

  int level_;
  unsigned worker_count_;
  std::unique_ptr<Compressor> inline_compressor_;  // with no workers
  std::vector<std::uint8_t> filling_;              // the block being filled
  std::vector<std::uint8_t> window_;               // the input's last bytes before `filling_`
  std::deque<std::shared_ptr<Block>> in_order_;    // submitted, not yet emitted

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable block_deflated_;
  // Submitted, not yet taken by a worker. A worker holds the block it works on, so a
  // block dropped from `in_order_` meanwhile stays alive until it is done.
  std::deque<std::shared_ptr<Block>> waiting_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace zarn::host::support_zip
