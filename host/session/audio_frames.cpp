/*
 * Moves sealed audio blocks from the capture toward the server socket's outbound queue. Each block
 * is first sealed: it is silenced when the privacy gate is closed and stamped with the gate epoch
 * and privacy change count. It is then either queued as a frame or kept in the capture's held
 * list. Held frames keep arrival order and are sent oldest first by `send_held_audio` once the
 * socket is admitted. A new block never jumps ahead of held ones.
 */
#include "host/session/audio_frames.hpp"

#include <bit>
#include <utility>

#include "core/audio_frame.hpp"
#include "core/log.hpp"
#include "core/pcm.hpp"

namespace zarn::host {

namespace {

bool socket_admitted(const Capture& capture) {
  // Admitted only when a socket exists and its state is `Admitted`; a missing socket counts as not
  // admitted.
  return capture.socket && capture.socket->state == SocketLink::State::Admitted;
}

OutboundItem audio_item(const Capture& capture, SourceChannel channel,
                        std::span<const std::int16_t> samples, FrameStamp stamp) {
  return OutboundAudio{stamp.epoch,
                       core::build_audio_frame(capture.session_id.bytes(),
                                               static_cast<std::uint8_t>(channel), samples),
                       stamp.privacy_changes};
}

void hold(Capture& capture, SourceChannel channel, std::vector<std::int16_t> samples,
          FrameStamp stamp) {
  capture.held_audio.push_back(
      HeldFrame{std::move(samples), stamp.epoch, stamp.privacy_changes, channel});
  while (capture.held_audio.size() > kHeldAudioLimit) capture.held_audio.pop_front();
}

void queue_frame(Capture& capture, SourceChannel channel, std::span<const std::int16_t> samples,
                 FrameStamp stamp) {
  const runtime::SendStatus status =
      capture.socket->outbound.try_send(audio_item(capture, channel, samples, stamp)).status;
  // Only a full queue counts as a backlog drop; success and a closed queue leave the counter
  // untouched.
  if (status != runtime::SendStatus::Full) return;  // a closed queue drops it silently
  ChannelStage& stage = capture.stage(channel);
  ++stage.backlog_drops;
  // Warns on drop counts 1, 2, 4, 8, … so a long backlog logs only a handful of lines per channel.
  if (std::has_single_bit(stage.backlog_drops)) {
    ZARN_WARN(kSessionLogTarget, "socket backlog full; dropping frames",
              display("channel", to_string(channel)), display("dropped", stage.backlog_drops));
  }
}

}  // namespace

FrameStamp seal_block(const Capture& capture, std::span<std::int16_t> samples) {
  const PauseState::Snapshot gate = capture.privacy.gate()->snapshot();
  // Silencing happens here, before the block is either queued or held, so held audio is already
  // muted according to the gate at capture time.
  core::zero_if_muted(!gate.open, samples);
  return FrameStamp{gate.epoch, capture.privacy.changes()};
}

void pump_frames_to_socket(Session& session, SourceChannel channel,
                           std::vector<std::int16_t> block) {
  if (!session.capture) return;
  Capture& capture = *session.capture;
  const FrameStamp stamp = seal_block(capture, block);
  if (socket_admitted(capture)) {
    // With older frames still held, the new block is appended behind them so the socket receives
    // audio in capture order.
    if (capture.held_audio.empty()) {
      queue_frame(capture, channel, block, stamp);
    } else {
      hold(capture, channel, std::move(block), stamp);
    }
    return;
  }
  // Only a capture that was never admitted keeps its audio for the first socket.
  if (!capture.first_admission && capture.phase.is(CapturePhase::Kind::Starting)) {
    hold(capture, channel, std::move(block), stamp);
  }
}

void send_held_audio(Session& session, std::size_t limit) {
  if (!session.capture || !socket_admitted(*session.capture)) return;
  Capture& capture = *session.capture;
  // At most `limit` frames go per call; for example, with limit 4 and 10 held frames, a call with
  // room in the queue sends 4 and leaves 6.
  for (std::size_t sent = 0; sent < limit && !capture.held_audio.empty(); ++sent) {
    const HeldFrame& oldest = capture.held_audio.front();
    const runtime::SendStatus status =
        capture.socket->outbound
            .try_send(audio_item(capture, oldest.channel, oldest.samples,
                                 FrameStamp{oldest.epoch, oldest.privacy_changes}))
            .status;
    if (status == runtime::SendStatus::Full) return;  // stays first, for the next tick
    if (status == runtime::SendStatus::Closed) {
      // A closed queue will never take these frames, so all held audio is discarded.
      capture.held_audio.clear();
      return;
    }
    capture.held_audio.pop_front();
  }
}

}  // namespace zarn::host
