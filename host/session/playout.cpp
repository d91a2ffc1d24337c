/*
 * Reacts to source events and feeds the capture tick its per-channel blocks. Non-terminal events
 * are ignored, and a terminal one hands the channel to reopen_source. Pulling a block advances the
 * channel's cursor by one chunk and returns silence, while pumping and held-audio forwarding do
 * nothing. Restarting a channel clears its playout and re-anchors its last-audio time.
 */
#include "host/session/playout.hpp"

#include <cstdint>
#include <limits>

#include "audio/reblock.hpp"
#include "core/log.hpp"
#include "host/session/rebind.hpp"
#include "host/session/source_control.hpp"

namespace zarn::host {

void on_source_event(Session& session, SourceChannel channel, audio::AudioEvent event) {
  if (!event.is_terminal()) return;
  ZARN_WARN(kSessionLogTarget, "source needs a re-bind", display("channel", to_string(channel)),
            display("event", audio::debug_text(event)));
  reopen_source(session, channel);
}

std::vector<std::int16_t> pull_playout_frames(Session& session, SourceChannel channel) {
  // Without a capture no cursor moves, but a silent block is still returned.
  if (session.capture) {
    ChannelStage& stage = session.capture->stage(channel);
    // The cursor saturates at the uint64 maximum instead of wrapping: a cursor within one chunk of
    // the maximum becomes the maximum, while a cursor of 2048 becomes 2048 + kChunkSamples.
    stage.cursor = stage.cursor > std::numeric_limits<std::uint64_t>::max() - audio::kChunkSamples
                       ? std::numeric_limits<std::uint64_t>::max()
                       : stage.cursor + audio::kChunkSamples;
  }
  return std::vector<std::int16_t>(audio::kChunkSamples, 0);
}

void pump_frames_to_socket(Session& /*session*/, SourceChannel /*channel*/,
                           std::vector<std::int16_t> /*block*/) {}

void send_held_audio(Session& /*session*/, std::size_t /*limit*/) {}

void restart_channel_playout(ChannelStage& stage, runtime::Instant now) {
  clear_channel_playout(stage);
  // Set after the clear, so last_audio_at counts from the replacement instant rather than from the
  // old source's last audio.
  stage.last_audio_at = now;
}

}  // namespace zarn::host
