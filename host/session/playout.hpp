#pragma once

// The playout stage: captured audio placed on one timeline per channel and pulled as
// one 1024-sample block per channel on every capture tick, then built into audio
// frames for the socket task or held until the first admission.

#include <cstdint>
#include <vector>

#include "audio/audio_event.hpp"
#include "host/session/session.hpp"

namespace zarn::host {

// How many held blocks one capture tick forwards after admission.
inline constexpr std::size_t kHeldAudioPerTick = 4;

// One audio event of a channel's source. This build places no chunks on the timeline:
// chunks and gaps are dropped; a terminal event gives the source up for a re-open.
void on_source_event(Session& session, SourceChannel channel, audio::AudioEvent event);

// The channel's next block of 1024 samples (silence while nothing is placed).
std::vector<std::int16_t> pull_playout_frames(Session& session, SourceChannel channel);

// Queues a pulled block to the socket task, holds it, or drops it. This build has no
// socket to queue to: the block is dropped.
void pump_frames_to_socket(Session& session, SourceChannel channel,
                           std::vector<std::int16_t> block);

// Forwards at most `limit` held blocks after admission. This build holds none: nothing
// to do.
void send_held_audio(Session& session, std::size_t limit);

// A stage's source was replaced: the timeline is anchored afresh and what was buffered
// and analysed is forgotten; the cursor, counters and replay state stay.
void restart_channel_playout(ChannelStage& stage, runtime::Instant now);

}  // namespace zarn::host
