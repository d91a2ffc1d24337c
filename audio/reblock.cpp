/*
 * Collects converted 16 kHz samples into fixed-size blocks and emits each full block as a chunk
 * event. Each chunk carries its first sample's stamp and capture time, the device position and a
 * silent flag. push fills the open block packet by packet, gap pads it with zeros or reports the
 * rest as a gap event, and flush pads and emits a partial block. All three share block_, the
 * stamps and device_position_, so calls must follow stream order.
 */
#include "audio/reblock.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "audio/chunk_buffer_pool.hpp"

namespace zarn::audio {
namespace {

// stamp + samples * kStampUnitsPerSample, saturated to the 64-bit range.
std::int64_t advance_stamp(std::int64_t stamp, std::uint64_t samples) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();  // where stamps saturate
  // This guards the multiplication: with 625 units per sample, any count above max / 625 would
  // overflow samples * 625 before the add.
  if (samples > static_cast<std::uint64_t>(kMax / kStampUnitsPerSample)) return kMax;
  std::int64_t result = 0;
  // The add can still overflow when stamp is near the top, so it saturates too; for example, max -
  // 100 plus one sample is 525 past the limit.
  if (__builtin_add_overflow(stamp, static_cast<std::int64_t>(samples) * kStampUnitsPerSample,
                             &result)) {
    return kMax;
  }
  return result;
}

}  // namespace

Reblocker::Reblocker(std::size_t block_size) : block_size_(block_size) {
  if (block_size == 0) throw std::logic_error("chunk size must be non-zero");
  // Reserving the whole block means filling the first block never reallocates.
  block_.reserve(block_size);
}

void Reblocker::emit(std::vector<AudioEvent>& out) {
  // The block's buffer leaves with the chunk; the next block gets one the session has
  // played, or a fresh one.
  out.push_back(AudioEvent::chunk(PcmChunk{std::move(block_), block_captured_at_, device_position_,
                                           block_stamp_, block_silent_}));
  // Positions advance by whole blocks, so a chunk's device_position counts every sample and gap
  // sample emitted before it; the third chunk of a gapless stream sits at 2048.
  device_position_ += block_size_;
  block_ = chunk_buffer_pool().take(block_size_);
  block_stamp_ = next_stamp_;
}

void Reblocker::push(std::span<const std::int16_t> samples, std::int64_t stamp_100ns, bool silent,
                     std::optional<Instant> captured_at, std::vector<AudioEvent>& out) {
  std::size_t taken = 0;
  while (taken < samples.size()) {
    // A new block takes the stamp and capture time of sample `taken` in this packet. For taken =
    // 100 that is stamp + 62,500 units and captured_at + 6.25 ms, at 62.5 µs per 16 kHz sample.
    if (block_.empty()) {
      block_stamp_ = advance_stamp(stamp_100ns, taken);
      block_captured_at_.reset();
      if (captured_at) {
        block_captured_at_ = *captured_at + std::chrono::duration_cast<Instant::duration>(
                                                std::chrono::nanoseconds(62'500) * taken);
      }
      block_silent_ = true;
    }
    // Each packet that adds samples is ANDed in, so one non-silent packet makes the whole chunk
    // non-silent.
    block_silent_ = block_silent_ && silent;
    // This takes what fits in the block or what is left in the packet, whichever is less; 24 open
    // and 2100 left gives 1000.
    const std::size_t count = std::min(block_size_ - block_.size(), samples.size() - taken);
    block_.insert(block_.end(), samples.begin() + taken, samples.begin() + taken + count);
    taken += count;
    if (block_.size() == block_size_) emit(out);
  }
  // This value comes from this packet's own stamp rather than accumulating, so next_stamp()
  // follows the latest packet's stamp plus its length.
  next_stamp_ = advance_stamp(stamp_100ns, samples.size());
}

void Reblocker::gap(std::uint64_t missing, std::vector<AudioEvent>& out) {
  std::uint64_t rest = missing;
  if (!block_.empty()) {
    // Zeros only complete an open block and never start one; 600 open and 600 missing gives 424
    // zeros and a 176-sample gap event.
    const std::size_t zeros =
        static_cast<std::size_t>(std::min<std::uint64_t>(missing, block_size_ - block_.size()));
    block_.insert(block_.end(), zeros, 0);
    rest -= zeros;
    if (block_.size() == block_size_) emit(out);
  }
  if (rest > 0) {
    out.push_back(AudioEvent::gap(rest));
    device_position_ = rest > std::numeric_limits<std::uint64_t>::max() - device_position_
                           ? std::numeric_limits<std::uint64_t>::max()
                           : device_position_ + rest;
  }
  // This advances by every missing sample, zeros included.
  next_stamp_ = advance_stamp(next_stamp_, missing);
}

void Reblocker::flush(std::vector<AudioEvent>& out) {
  // With nothing open there is nothing to pad, so a repeated flush emits at most one chunk.
  if (block_.empty()) return;
  block_.resize(block_size_, 0);
  emit(out);
}

}  // namespace zarn::audio
