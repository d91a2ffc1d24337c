#pragma once

// How late a channel's audio arrives. Every counting chunk of a channel anchored with a
// capture time leaves a record in the channel's arrival history (its last 10 s); a
// chunk that came partly too late may then ask for a longer playout delay: when the
// lateness has lasted 3 s, or when it came back in at least three separate runs that
// carried most of the audio. The smallest margin the history ever showed is kept for
// the capture's end, which derives the next capture's starting delay from it.

#include <chrono>
#include <cstdint>
#include <optional>

#include "session/capture.hpp"
#include "session/wide_int.hpp"

namespace zarn::host {

// The arrival history a channel keeps: 10 s (about 160 records) bounds its memory and
// still covers the 3 s sustained window and the runs before it.
inline constexpr runtime::Duration kArrivalHistorySpan = std::chrono::seconds(10);
// A late run that lasts this long asks for a delay at once.
inline constexpr runtime::Duration kSustainedLateness = std::chrono::seconds(3);

// Folds a record into the stage's minimum margin: max(0, delay - behind), the smaller
// of it and the margin kept.
void fold_into_margin(ChannelStage& stage, const LateRecord& record);

// Folds the newest record into the minimum margin, then forgets the arrival history and
// the current late run.
void forget_arrivals(ChannelStage& stage);

// Records the arrival, at `now`, of a counting chunk that spans [position, end) on the
// timeline, with the capture's replay floor and playout delay; `end` must lie past the
// floor. Returns the playout delay (samples) the history asks for when the record leads
// to a decision, else none.
std::optional<std::uint64_t> record_arrival(ChannelStage& stage, I128 replay_floor,
                                            std::uint64_t playout_delay, I128 position, I128 end,
                                            runtime::Instant now);

// Samples at 16 kHz from `from` to `to`: nanoseconds / 62500, rounded toward zero,
// negative when `to` precedes `from`.
I128 samples_between(runtime::Instant from, runtime::Instant to);

}  // namespace zarn::host
