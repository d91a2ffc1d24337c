/*
 * Moves captured audio blocks from the loop to the socket task's outbound queue. Each block is
 * sealed first: zeroed when the privacy gate is closed and stamped with the gate's epoch and
 * change count. An admitted socket gets the block queued at once unless older frames are held, in
 * which case the block joins them. send_held_audio later drains held frames oldest first, a
 * bounded number per call. Frame buffers are reused through the socket's handoff and given back
 * when the queue refuses an item.
 */
#include "session/audio_frames.hpp"

#include <bit>
#include <utility>

#include "core/audio_frame.hpp"
#include "core/log.hpp"
#include "core/pcm.hpp"

namespace zarn::host {

namespace {

bool socket_admitted(const Capture& capture) {
  return capture.socket && capture.socket->state == SocketLink::State::Admitted;
}

[[gnu::hot]] OutboundItem audio_item(const Capture& capture, SourceChannel channel,
                                     std::span<const std::int16_t> samples, FrameStamp stamp) {
  std::vector<std::uint8_t> frame;
  // Reuses a buffer from the handoff when there is one; otherwise the frame is built into a fresh
  // vector.
  if (capture.socket->handoff) frame = capture.socket->handoff->take_buffer();
  core::build_audio_frame_into(frame, capture.session_id.bytes(),
                               static_cast<std::uint8_t>(channel), samples);
  return OutboundAudio{stamp.epoch, std::move(frame), stamp.privacy_changes};
}

// Queues an item without waiting; a refused frame's buffer goes back for the next one.
[[nodiscard, gnu::hot]] runtime::SendStatus try_queue(Capture& capture, OutboundItem item) {
  runtime::SendResult<OutboundItem> sent = capture.socket->outbound.try_send(std::move(item));
  // Only a refused audio item hands its buffer back; the status is returned either way.
  if (sent.rejected && capture.socket->handoff) {
    if (auto* audio = std::get_if<OutboundAudio>(&*sent.rejected)) {
      capture.socket->handoff->give_back(std::move(audio->frame));
    }
  }
  return sent.status;
}

void hold(Capture& capture, SourceChannel channel, std::vector<std::int16_t> samples,
          FrameStamp stamp) {
  capture.held_audio.push_back(
      HeldFrame{std::move(samples), stamp.epoch, stamp.privacy_changes, channel});
  while (capture.held_audio.size() > kHeldAudioLimit) capture.held_audio.pop_front();
}

[[gnu::hot]] void queue_frame(Capture& capture, SourceChannel channel,
                              std::span<const std::int16_t> samples, FrameStamp stamp) {
  const runtime::SendStatus status =
      try_queue(capture, audio_item(capture, channel, samples, stamp));
  if (status != runtime::SendStatus::Full) return;  // a closed queue drops it silently
  ChannelStage& stage = capture.stage(channel);
  ++stage.backlog_drops;
  // Warns at the 1st, 2nd, 4th, 8th and later power-of-two drops per channel, so a long stall logs
  // a few lines rather than one per frame.
  if (std::has_single_bit(stage.backlog_drops)) {
    ZARN_WARN(kSessionLogTarget, "socket backlog full; dropping frames",
              display("channel", to_string(channel)), display("dropped", stage.backlog_drops));
  }
}

// Seals the block, then queues, holds or drops it; `owned()` gives the samples to hold.
template <class Owned>
[[gnu::hot]] void pump(Session& session, SourceChannel channel, std::span<std::int16_t> block,
                       Owned owned) {
  if (!session.capture) return;
  Capture& capture = *session.capture;
  const FrameStamp stamp = seal_block(capture, block);
  if (socket_admitted(capture)) {
    // While older frames are held, a new block joins them rather than overtaking them in the
    // queue.
    if (capture.held_audio.empty()) {
      queue_frame(capture, channel, block, stamp);
    } else {
      hold(capture, channel, owned(), stamp);
    }
    return;
  }
  // Only a capture that was never admitted keeps its audio for the first socket.
  if (!capture.first_admission && capture.phase.is(CapturePhase::Kind::Starting)) {
    hold(capture, channel, owned(), stamp);
  }
}

}  // namespace

// Mutes the caller's samples in place, so the block that is later queued or held is already
// zeroed.
[[gnu::hot]] FrameStamp seal_block(const Capture& capture, std::span<std::int16_t> samples) {
  // The loop is the thread that opens and closes the gate: it reads it without waiting
  // for a send step of the socket task.
  const PauseState::Snapshot gate = capture.privacy.gate_now();
  core::zero_if_muted(!gate.open, samples);
  return FrameStamp{gate.epoch, capture.privacy.changes()};
}

void pump_frames_to_socket(Session& session, SourceChannel channel,
                           std::vector<std::int16_t> block) {
  // The lambda moves the caller's vector out; pump calls it at most once, after its last use of
  // block as a span.
  pump(session, channel, block, [&block] { return std::move(block); });
}

[[gnu::hot]] void pump_block_to_socket(Session& session, SourceChannel channel,
                                       std::span<std::int16_t> block) {
  // A span does not own its samples, so holding them needs a copy.
  pump(session, channel, block,
       [block] { return std::vector<std::int16_t>(block.begin(), block.end()); });
}

// Holds the socket's handoff for this object's lifetime; the destructor releases it only when the
// constructor found one.
[[gnu::hot]] TickHandoff::TickHandoff(const Capture& capture) {
  if (capture.socket) handoff_ = capture.socket->handoff;
  if (handoff_) handoff_->hold();
}

[[gnu::hot]] TickHandoff::~TickHandoff() {
  if (handoff_) handoff_->release();
}

[[gnu::hot]] void send_held_audio(Session& session, std::size_t limit) {
  if (!session.capture || !socket_admitted(*session.capture)) return;
  Capture& capture = *session.capture;
  for (std::size_t sent = 0; sent < limit && !capture.held_audio.empty(); ++sent) {
    const HeldFrame& oldest = capture.held_audio.front();
    const runtime::SendStatus status =
        try_queue(capture, audio_item(capture, oldest.channel, oldest.samples,
                                      FrameStamp{oldest.epoch, oldest.privacy_changes}));
    if (status == runtime::SendStatus::Full) return;  // stays first, for the next tick
    // A closed queue will never take them, so the whole hold is discarded.
    if (status == runtime::SendStatus::Closed) {
      capture.held_audio.clear();
      return;
    }
    capture.held_audio.pop_front();
  }
}

}  // namespace zarn::host
