/*
 * Splits one raw Deflate stream into fixed-size blocks, compresses each with its own zlib state
 * primed with the 32 KiB before it, and emits the results in submission order. write fills
 * `filling_`, and each full block goes to submit. submit takes the window, queues the block for
 * the workers (or compresses it at once when there are none), and appends it to `in_order_`.
 * emit_front waits under `mutex_` for the oldest block's `deflated` flag and then passes its
 * output to Emit. Workers and the caller share `waiting_` and each Block's flags only under
 * `mutex_`.
 */
#include "support/support_zip/block_deflater.hpp"

#include <zlib.h>

#include <algorithm>
#include <new>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/api/thread.hpp"

namespace zarn::host::support_zip {

namespace {

// A magnitude of 15 gives zlib's 2^15-byte window, the same 32 KiB as kDictionarySize.
constexpr int kRawDeflateWindowBits = -15;  // negative: no zlib header or trailer
constexpr int kDeflateMemLevel = 8;
// What a sync flush adds past deflateBound's figure, with room to spare.
constexpr std::size_t kFlushMargin = 16;
constexpr std::string_view kWorkerThreadName = "zarn-deflate";

}  // namespace

// One zlib deflate state, reused block after block.
class BlockDeflater::Compressor {
 public:
  // When deflateInit2 fails, ready_ stays false and every deflate_block call returns false instead
  // of using the stream.
  explicit Compressor(int level) {
    ready_ = deflateInit2(&stream_, level, Z_DEFLATED, kRawDeflateWindowBits, kDeflateMemLevel,
                          Z_DEFAULT_STRATEGY) == Z_OK;
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
  ~Compressor() {
    if (ready_) deflateEnd(&stream_);
  }

  // Fills the block's output; false when zlib refused or memory ran out. One call does
  // it: the output has room for the bound of the whole input plus a flush's marker.
  bool deflate_block(Block& block) noexcept {
    // The output's resize is the step that can throw; catching bad_alloc here keeps the noexcept
    // promise, so a worker reports the failure through block.ok.
    try {
      return deflate_into_bound(block);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

 private:
  bool deflate_into_bound(Block& block) {
    // Resetting drops the previous block's history, so a block's bytes depend only on its
    // dictionary and input, not on which thread or compressor ran it.
    if (!ready_ || deflateReset(&stream_) != Z_OK) return false;
    // The first block of a stream has an empty window, so it gets no dictionary.
    if (!block.dictionary.empty() &&
        deflateSetDictionary(&stream_, block.dictionary.data(),
                             static_cast<uInt>(block.dictionary.size())) != Z_OK) {
      return false;
    }
    // A full 128 KiB block gets deflateBound's figure plus 16 bytes, so a single deflate call
    // cannot run short of room.
    block.output.resize(deflateBound(&stream_, static_cast<uLong>(block.input.size())) +
                        kFlushMargin);
    stream_.next_in = block.input.data();
    stream_.avail_in = static_cast<uInt>(block.input.size());
    stream_.next_out = block.output.data();
    stream_.avail_out = static_cast<uInt>(block.output.size());
    // Z_SYNC_FLUSH ends a middle block on a byte boundary, and Z_FINISH writes the final block
    // that ends the stream.
    const int result = deflate(&stream_, block.last ? Z_FINISH : Z_SYNC_FLUSH);
    // A middle block that used up all its output space may still hold output inside zlib, so it
    // counts as incomplete.
    const bool whole = block.last
                           ? result == Z_STREAM_END
                           : result == Z_OK && stream_.avail_in == 0 && stream_.avail_out != 0;
    if (!whole) return false;
    // Shrinks the output to the bytes actually written.
    block.output.resize(block.output.size() - stream_.avail_out);
    return true;
  }

  z_stream stream_{};
  bool ready_ = false;
};

// A request for 8 workers becomes 4. Reserving filling_ keeps inserts from reallocating.
BlockDeflater::BlockDeflater(int level, unsigned workers)
    : level_(level), worker_count_(std::min(workers, kMaxWorkers)) {
  filling_.reserve(kBlockSize);
  workers_.reserve(worker_count_);
}

// Clearing waiting_ under the lock stops workers from taking more blocks. A worker in the middle
// of a block finishes it, then sees stopping_ and returns before join.
BlockDeflater::~BlockDeflater() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    waiting_.clear();
  }
  work_ready_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

// hardware_concurrency returns 0 when unknown, so both 0 and 1 give no workers; 8 cores give 4.
unsigned BlockDeflater::default_workers() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores <= 1 ? 0 : std::min(cores, kMaxWorkers);
}

core::Result<void> BlockDeflater::write(std::span<const std::uint8_t> bytes, const Emit& emit) {
  while (!bytes.empty()) {
    // If filling_ holds 100000 bytes and a write brings 50000, take is 31072, which fills and
    // submits the block; the remaining 18928 bytes start the next one.
    const std::size_t take = std::min(bytes.size(), kBlockSize - filling_.size());
    filling_.insert(filling_.end(), bytes.begin(),
                    bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    // Only an exactly full block is submitted, so block seams fall at the same input offsets
    // however the writes are split.
    if (filling_.size() == kBlockSize) {
      if (auto submitted = submit(false, emit); !submitted) return submitted;
    }
  }
  return {};
}

// An empty filling_ still becomes a last block, whose Z_FINISH output closes the stream. Every
// held block is then drained in order.
core::Result<void> BlockDeflater::finish(const Emit& emit) {
  if (auto submitted = submit(true, emit); !submitted) return submitted;
  while (!in_order_.empty()) {
    if (auto emitted = emit_front(emit); !emitted) return emitted;
  }
  return {};
}

core::Result<void> BlockDeflater::submit(bool last, const Emit& emit) {
  auto block = std::make_shared<Block>();
  block->last = last;
  // The exchange leaves window_ empty, and a last block sets no new window, so the next stream
  // starts with no dictionary.
  block->dictionary = std::exchange(window_, {});
  if (!last) {  // full, so its end is the next block's whole window
    // A block that is not last is exactly kBlockSize, so its final 32 KiB always exist.
    window_.assign(filling_.end() - static_cast<std::ptrdiff_t>(kDictionarySize), filling_.end());
  }
  block->input = std::exchange(filling_, {});
  filling_.reserve(kBlockSize);

  // Workers start at the first submit. If start_workers lowers worker_count_ to 0, the check below
  // sends this block inline.
  if (workers_.empty() && worker_count_ > 0) start_workers();
  if (worker_count_ == 0) {
    if (!inline_compressor_) inline_compressor_ = std::make_unique<Compressor>(level_);
    // With no workers, no other thread can see the block, so the flags are set without the lock.
    block->ok = inline_compressor_->deflate_block(*block);
    block->deflated = true;
  } else {
    {
      std::lock_guard lock(mutex_);
      waiting_.push_back(block);
    }
    work_ready_.notify_one();
  }
  // in_order_ is touched only on the caller's thread.
  in_order_.push_back(std::move(block));
  // Emits what is done; waits for the oldest only when too many are held.
  while (!in_order_.empty() && (in_order_.size() >= kBlocksInFlight || front_deflated())) {
    if (auto emitted = emit_front(emit); !emitted) return emitted;
  }
  return {};
}

// Workers write deflated under mutex_, so it is read under the lock too.
bool BlockDeflater::front_deflated() {
  std::lock_guard lock(mutex_);
  return in_order_.front()->deflated;
}

core::Result<void> BlockDeflater::emit_front(const Emit& emit) {
  // The block is popped before the wait, so a failed block is already out of in_order_.
  std::shared_ptr<Block> block = std::move(in_order_.front());
  in_order_.pop_front();
  {
    std::unique_lock lock(mutex_);
    block_deflated_.wait(lock, [&block] { return block->deflated; });
  }
  // A failed block stops emission, and the blocks after it are never emitted.
  if (!block->ok) return core::fail("deflate failed");
  return emit(block->output);
}

// std::thread's constructor throws system_error when the system cannot start a thread.
void BlockDeflater::start_workers() {
  try {
    while (workers_.size() < worker_count_) {
      // Each thread owns one Compressor for its whole life, reusing it for every block it takes.
      workers_.emplace_back([this] {
        platform::set_current_thread_name(kWorkerThreadName);
        Compressor compressor(level_);
        work(compressor);
      });
    }
  } catch (const std::system_error&) {
    // The threads that did start do the work; with none, the caller's thread does.
    worker_count_ = static_cast<unsigned>(workers_.size());
  }
}

// The lock is released only while compressing, so submit and emit_front can proceed meanwhile.
void BlockDeflater::work(Compressor& compressor) {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    std::shared_ptr<Block> block = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    const bool ok = compressor.deflate_block(*block);
    lock.lock();
    block->ok = ok;
    block->deflated = true;
    // Wakes emit_front, whose predicate rechecks its own block's flag.
    block_deflated_.notify_all();
  }
}

}  // namespace zarn::host::support_zip
