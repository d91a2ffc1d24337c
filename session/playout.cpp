/*
 * Turns each channel's source events into audio on that channel's playout buffer, and pulls it
 * back out one block per tick. on_source_event drops events when there is no capture or it is
 * stopping, hands terminal events to reopen_source, and sends chunks to on_chunk. on_chunk decides
 * whether the chunk counts, records its lateness, may raise the shared delay, then calls
 * place_chunk. A raise shifts both channels' buffers and lifts the capture's replay floor.
 * pull_block_into advances the cursor that place_chunk measures lateness against.
 */
#include "session/playout.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "audio/chunk_buffer_pool.hpp"
#include "audio/reblock.hpp"
#include "core/log.hpp"
#include "session/capture_tick.hpp"
#include "session/lateness.hpp"
#include "session/rebind.hpp"
#include "session/status.hpp"

namespace zarn::host {

namespace {

// A chunk without a capture time is taken as captured this long before its arrival: a
// chunk arrives when its block is full, one block (one capture tick period) after it began.
constexpr runtime::Duration kAssumedCaptureAge = kCaptureTickPeriod;
static_assert(kAssumedCaptureAge == std::chrono::milliseconds(64));

// Log fields in ms are samples divided by this, rounded down.
constexpr std::uint64_t kSamplesPerMs = core::kPipelineSampleRate / 1000;
static_assert(core::kPipelineSampleRate % 1000 == 0);

// Truncates: 32001 samples log as 2000 ms, as the tests expect.
std::uint64_t samples_to_ms(std::uint64_t samples) {
  return samples / kSamplesPerMs;
}

// Whether a chunk arriving at `now` is placed: never while paused, and not when it was
// captured before the last discard of pending audio.
[[gnu::hot]] bool chunk_counts(const Capture& capture, const audio::PcmChunk& chunk,
                               runtime::Instant now) {
  if (capture.privacy.paused()) return false;
  if (!capture.discard_boundary) return true;
  runtime::Instant captured = now;
  if (chunk.captured_at) {
    captured = *chunk.captured_at;
  } else if (now.time_since_epoch() >= kAssumedCaptureAge) {
    captured = now - kAssumedCaptureAge;
  }
  // A chunk captured exactly at the boundary counts: with the boundary at 200 ms, a capture at 200
  // ms is placed and one at 199 ms is not.
  return captured >= *capture.discard_boundary;
}

SourceChannel other_channel(SourceChannel channel) {
  return channel == SourceChannel::Mic ? SourceChannel::System : SourceChannel::Mic;
}

// Expects target above the current delay, as adjust_playout_delay ensures; the unsigned shift
// below depends on it.
void raise_playout_delay(Capture& capture, SourceChannel channel, std::uint64_t target) {
  const std::uint64_t old_delay = capture.playout_delay;
  // Both channels move by the same amount because they share one delay, and arrival records made
  // under the old delay are dropped.
  for (SourceChannel moved : {channel, other_channel(channel)}) {
    ChannelStage& stage = capture.stage(moved);
    stage.buffer.shift(target - old_delay);
    forget_arrivals(stage);
  }
  // Nothing already played may play again: the floor moves up to what the old delay
  // had reached, as far as each channel had placed audio.
  const ChannelStage& mic = capture.stage(SourceChannel::Mic);
  const ChannelStage& system = capture.stage(SourceChannel::System);
  const I128 reached =
      static_cast<I128>(std::max(mic.cursor, system.cursor)) - static_cast<I128>(old_delay);
  // Capping by each latest_end keeps the floor below audio a channel never placed, and the outer
  // max never lets it fall. Example: cursors at 1024, old delay 0, ends 4096 and 3000 give floor
  // 1024.
  const I128 floor = std::max({wide(capture.replay_floor), std::min(reached, wide(mic.latest_end)),
                               std::min(reached, wide(system.latest_end))});
  capture.replay_floor = narrow(floor);
  capture.playout_delay = target;
}

// Nothing here clears the flag, so a stage warns once however many needs exceed the limit.
void warn_trimming(ChannelStage& stage, SourceChannel channel, std::uint64_t need,
                   std::uint64_t playout_delay) {
  if (stage.trim_warned) return;
  stage.trim_warned = true;
  ZARN_WARN(kSessionLogTarget,
            "capture audio arrives later than the playout delay can absorb; trimming it",
            display("channel", to_string(channel)), display("need_ms", samples_to_ms(need)),
            display("playout_ms", samples_to_ms(playout_delay)),
            display("max_ms", samples_to_ms(kMaxPlayoutDelay)));
}

// Only the microphone's first audio moves an Admitted capture to Streaming and publishes a status;
// system audio alone never does.
void on_first_audio(Session& session, SourceChannel channel) {
  Capture& capture = *session.capture;
  capture.stage(channel).first_audio = true;
  if (capture.phase.is(CapturePhase::Kind::Admitted) &&
      capture.stage(SourceChannel::Mic).first_audio) {
    capture.phase = CapturePhase::of(CapturePhase::Kind::Streaming);
    publish_status(session, kStateFromPhase);
  }
}

// The counts decision is made first, but the level, heard_nonzero, last_audio_at and first-audio
// handling run for every chunk, counted or not.
[[gnu::hot]] void on_chunk(Session& session, SourceChannel channel, audio::PcmChunk& chunk) {
  Capture& capture = *session.capture;
  ChannelStage& stage = capture.stage(channel);
  const runtime::Instant now = session.now();
  const bool counts = chunk_counts(capture, chunk, now);
  stage.heard_nonzero =
      stage.heard_nonzero || std::any_of(chunk.samples.begin(), chunk.samples.end(),
                                         [](std::int16_t s) { return s != 0; });
  // With a capture time this is the sample distance from the stage's start; without one the
  // cursor's value is passed.
  const I128 elapsed = chunk.captured_at ? samples_between(stage.started_at, *chunk.captured_at)
                                         : static_cast<I128>(stage.cursor);
  const I128 position = wide(core::timeline_position(stage.timeline, chunk.device_position,
                                                     chunk.captured_at.has_value(), chunk.qpc_100ns,
                                                     narrow(elapsed)));
  const I128 end = position + static_cast<I128>(chunk.samples.size());
  stage.level.push(chunk.samples);

  std::optional<DelayRaise> raise;
  if (!counts) {
    forget_arrivals(stage);
    audio::chunk_buffer_pool().give_back(std::move(chunk.samples));
  } else {
    // Lateness is measured only for non-empty chunks on a stage anchored with a time that reach
    // past the replay floor.
    if (!chunk.samples.empty() && stage.anchored_with_time() && end > wide(capture.replay_floor)) {
      const std::optional<std::uint64_t> need = record_arrival(
          stage, wide(capture.replay_floor), capture.playout_delay, position, end, now);
      if (need) raise = adjust_playout_delay(capture, channel, *need);
    }
    // Floor and delay are read after any raise, so the chunk that caused one is placed under the
    // new delay.
    place_chunk(stage, position, std::move(chunk.samples), wide(capture.replay_floor),
                capture.playout_delay);
  }
  // Set for uncounted chunks too, so a paused source that still delivers does not feed silence to
  // the level meter.
  stage.last_audio_at = now;
  if (raise) {
    ZARN_WARN(
        kSessionLogTarget, "capture audio arrives late; raising the playout delay",
        display("channel", to_string(channel)), display("need_ms", samples_to_ms(raise->need)),
        display("from_ms", samples_to_ms(raise->from)), display("to_ms", samples_to_ms(raise->to)));
  }
  if (!stage.first_audio) on_first_audio(session, channel);
}

}  // namespace

[[gnu::hot]] void on_source_event(Session& session, SourceChannel channel,
                                  audio::AudioEvent event) {
  if (!session.capture || session.capture->phase.is(CapturePhase::Kind::Stopping)) return;
  if (event.is_terminal()) {
    ZARN_WARN(kSessionLogTarget, "source needs a re-bind", display("channel", to_string(channel)),
              display("event", audio::debug_text(event)));
    reopen_source(session, channel);
    return;
  }
  if (const audio::AudioEvent::Gap* gap = event.as_gap()) {
    ZARN_DEBUG(kSessionLogTarget, "source reported a gap", display("channel", to_string(channel)),
               display("missing_samples", gap->missing_samples));
    return;
  }
  on_chunk(session, channel, *event.as_chunk());
}

// Example: cursor 2048, delay 320, 1024 samples at 1024 give start 1024 and late_cut 2048 - 1344 =
// 704; the other 320 samples are stored at 2048.
[[gnu::hot]] void place_chunk(ChannelStage& stage, I128 position, std::vector<std::int16_t> samples,
                              I128 replay_floor, std::uint64_t playout_delay) {
  // Empty chunks return before any counter moves.
  if (samples.empty()) return;
  const I128 length = static_cast<I128>(samples.size());
  const I128 delay = static_cast<I128>(playout_delay);
  const I128 cursor = static_cast<I128>(stage.cursor);
  const I128 start = std::max(position, replay_floor);
  const I128 skip = std::min(start - position, length);
  const I128 late_cut = std::max<I128>(0, cursor - (start + delay));
  const I128 dropped = std::min(skip + late_cut, length);

  // Wholly dropped chunks count too, so chunks minus late_dropped and early_dropped is the number
  // stored.
  ++stage.chunks;
  if (dropped == length) {
    ++stage.late_dropped;
    return;
  }
  stage.late_trimmed_samples += static_cast<std::uint64_t>(dropped);
  // Example: cursor 1000, delay 320, position 80680 give 81000, equal to 1000 + 80000, so the
  // chunk is dropped early.
  if (start + delay >= cursor + static_cast<I128>(kEarliestAhead)) {
    ++stage.early_dropped;
    return;
  }
  samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(dropped));
  stage.buffer.store(clamp_u64(position + delay + dropped), std::move(samples));
  // Kept in timeline positions without the delay, and never shrinks when newer audio cuts older
  // runs short.
  stage.latest_end = narrow(std::max(wide(stage.latest_end), position + length));
}

[[gnu::hot]] std::optional<DelayRaise> adjust_playout_delay(Capture& capture, SourceChannel channel,
                                                            std::uint64_t need) {
  if (need > kMaxPlayoutDelay) {
    warn_trimming(capture.stage(channel), channel, need, capture.playout_delay);
    return std::nullopt;
  }
  // Example: need 1000 gives 1320; need 31700 is capped at 31680 first, giving exactly 32000.
  const std::uint64_t target =
      std::min(need, kMaxPlayoutDelay - kPlayoutHeadroom) + kPlayoutHeadroom;
  // The delay never falls: at 2000, a need of 1680 gives 2000 and changes nothing, while 1681
  // gives 2001.
  if (target <= capture.playout_delay) return std::nullopt;
  // Built before raise_playout_delay overwrites the delay, so from holds the old value.
  const DelayRaise raise{need, capture.playout_delay, target};
  raise_playout_delay(capture, channel, target);
  return raise;
}

std::vector<std::int16_t> pull_block(ChannelStage& stage, runtime::Instant now) {
  std::vector<std::int16_t> block(audio::kChunkSamples, 0);
  pull_block_into(stage, now, std::span<std::int16_t, audio::kChunkSamples>(block));
  return block;
}

[[gnu::hot]] void pull_block_into(ChannelStage& stage, runtime::Instant now,
                                  std::span<std::int16_t, audio::kChunkSamples> block) {
  static constexpr std::array<std::int16_t, audio::kChunkSamples> kSilence{};
  // Each pull at least 250 ms after the last chunk pushes one silent block, so a quiet channel's
  // level decays tick by tick.
  if (now - stage.last_audio_at >= kLevelSilenceAfter) stage.level.push(kSilence);

  // play_into writes only where runs lie, so zeroing first leaves silence in the gaps.
  std::fill(block.begin(), block.end(), std::int16_t{0});
  const std::uint64_t begin = stage.cursor;
  // The cursor advances a full block even when nothing is buffered.
  stage.cursor = clamp_u64(static_cast<I128>(begin) + audio::kChunkSamples);
  stage.buffer.play_into(begin, block);
}

std::vector<std::int16_t> pull_playout_frames(Session& session, SourceChannel channel) {
  if (!session.capture) return std::vector<std::int16_t>(audio::kChunkSamples, 0);
  return pull_block(session.capture->stage(channel), session.now());
}

// The cursor is kept, so playout resumes where it was; resetting last_audio_at postpones silence
// feeding to the level meter by 250 ms.
void restart_channel_playout(ChannelStage& stage, runtime::Instant now) {
  stage.timeline.anchor.reset();
  stage.buffer.clear();
  forget_arrivals(stage);
  stage.last_audio_at = now;
}

}  // namespace zarn::host
