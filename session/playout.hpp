#pragma once

// The playout stage: captured audio placed on one timeline per channel, behind a
// playout delay shared by both channels, and pulled as one 1024-sample block per
// channel on every capture tick (audio_frames.hpp turns the blocks into frames).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/audio_event.hpp"
#include "audio/reblock.hpp"
#include "session/audio_frames.hpp"
#include "session/session.hpp"
#include "session/wide_int.hpp"

namespace zarn::host {

// The longest playout delay: 2 s; audio later than that is trimmed instead, so the
// frames never lag the call by more.
inline constexpr std::uint64_t kMaxPlayoutDelay = 32000;
// A raise keeps 20 ms of headroom over the need, so the next slightly later chunk fits.
inline constexpr std::uint64_t kPlayoutHeadroom = 320;
// A chunk that would play this far (5 s) or further ahead of the cursor is dropped.
inline constexpr std::uint64_t kEarliestAhead = 80000;
// A channel silent for this long feeds silence to its level meter.
inline constexpr runtime::Duration kLevelSilenceAfter = std::chrono::milliseconds(250);

// One audio event of a channel's source; dropped without a capture or while it stops.
// A chunk is placed on the channel's timeline when it counts (the capture released and
// the chunk captured after the last discard); a terminal event gives the source up for
// a re-open; a gap is only logged.
void on_source_event(Session& session, SourceChannel channel, audio::AudioEvent event);

// The channel's next block of 1024 samples, silence where nothing was placed.
std::vector<std::int16_t> pull_playout_frames(Session& session, SourceChannel channel);

// The stage's next block at `now`; the cursor moves on by one block.
std::vector<std::int16_t> pull_block(ChannelStage& stage, runtime::Instant now);
// The same into `block` (every sample written), without allocating.
void pull_block_into(ChannelStage& stage, runtime::Instant now,
                     std::span<std::int16_t, audio::kChunkSamples> block);

// Places a counting chunk at `position` behind the playout delay, trimming what lies
// before the replay floor or behind the cursor; newer audio replaces what was buffered
// at or after its place. Updates the placement counters. The samples are kept as they
// come (the buffer takes the vector over), trimmed in place when a part is dropped.
void place_chunk(ChannelStage& stage, I128 position, std::vector<std::int16_t> samples,
                 I128 replay_floor, std::uint64_t playout_delay);

// A raise of the playout delay, in samples.
struct DelayRaise {
  std::uint64_t need = 0;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
};

// Acts on the delay a channel's lateness asks for: the capture's delay rises (both
// channels' buffered audio moving with it) to the need plus 20 ms, at most 2 s; a need
// past 2 s changes nothing and warns once per channel that late audio gets trimmed.
std::optional<DelayRaise> adjust_playout_delay(Capture& capture, SourceChannel channel,
                                               std::uint64_t need);

// A stage's source was replaced: the timeline is anchored afresh and what was buffered
// and analysed is forgotten; the cursor, counters and replay state stay.
void restart_channel_playout(ChannelStage& stage, runtime::Instant now);

}  // namespace zarn::host
