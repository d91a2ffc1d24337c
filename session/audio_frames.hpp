#pragma once

// The blocks the playout stage pulls, as audio frames for the socket task: queued
// without waiting once the capture's socket is admitted, held in memory until the first
// admission, dropped otherwise. Every block passes the privacy rule first.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "session/session.hpp"

namespace zarn::host {

// How many held blocks one capture tick forwards after admission.
inline constexpr std::size_t kHeldAudioPerTick = 4;
// The most blocks held before the first admission (about 20 s of both channels).
inline constexpr std::size_t kHeldAudioLimit = 626;

// What a frame is stamped with: the privacy gate's epoch and the privacy-change count.
struct FrameStamp {
  std::uint64_t epoch = 0;
  std::uint64_t privacy_changes = 0;
};

// The privacy rule of every block that leaves the playout stage: while the capture's
// privacy gate is closed, every sample is set to 0. Returns the stamp of the gate as
// it was read.
FrameStamp seal_block(const Capture& capture, std::span<std::int16_t> samples);

// Turns a pulled block into a frame and queues it to the admitted socket (dropping it,
// counted, when the queue is full), holds it (before the first admission, or behind
// blocks still held), or drops it.
void pump_frames_to_socket(Session& session, SourceChannel channel,
                           std::vector<std::int16_t> block);
// The same for a block the caller keeps (sealed in place; copied only when held).
void pump_block_to_socket(Session& session, SourceChannel channel, std::span<std::int16_t> block);

// Keeps the wakes of the capture's socket task while one tick's frames are queued and
// gives them once when it goes, so the tick wakes the task once.
class TickHandoff {
 public:
  explicit TickHandoff(const Capture& capture);
  ~TickHandoff();
  TickHandoff(const TickHandoff&) = delete;
  TickHandoff& operator=(const TickHandoff&) = delete;

 private:
  std::shared_ptr<OutboundHandoff> handoff_;
};

// Forwards at most `limit` held blocks, oldest first, while the socket is admitted.
void send_held_audio(Session& session, std::size_t limit);

}  // namespace zarn::host
