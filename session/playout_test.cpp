/*
 * Tests the playout stage from both ends. place_chunk and pull_block run on bare ChannelStage
 * values with hand-set cursors, and adjust_playout_delay on a harness capture. on_source_event is
 * driven through PlayoutSessionTest with a fake clock and hand-made chunks. The placement and
 * delay tables hold numbers that follow the arithmetic in place_chunk and adjust_playout_delay.
 * The session tests cover pause and discard filtering, phase changes, event routing, and a
 * sustained-lateness run that raises the delay.
 */
#include "session/playout.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "core/testing/log_capture.hpp"
#include "session/capture_tick.hpp"
#include "session/testing/session_fixture.hpp"

namespace zarn::host {
namespace {

using std::chrono::milliseconds;
using testing::SessionHarness;

// Samples 1, 2, 3, ... so that a block shows which samples of a chunk it got.
std::vector<std::int16_t> ramp(std::size_t count, std::int16_t first = 1) {
  std::vector<std::int16_t> samples(count);
  std::iota(samples.begin(), samples.end(), first);
  return samples;
}

// One buffered run seen from outside; with a ramp input, the first sample shows how many leading
// samples were trimmed.
struct BufferedChunk {
  std::uint64_t key;
  std::size_t size;
  std::int16_t first;  // the first sample stored

  bool operator==(const BufferedChunk&) const = default;
};

// An empty run reports 0 as its first sample, so the helper never reads an empty vector.
std::vector<BufferedChunk> buffered(const ChannelStage& stage) {
  std::vector<BufferedChunk> chunks;
  for (const auto& [key, samples] : stage.buffer) {
    chunks.push_back({key, samples.size(), samples.empty() ? std::int16_t{0} : samples.front()});
  }
  return chunks;
}

struct Counters {
  std::uint64_t chunks, late_dropped, late_trimmed_samples, early_dropped;
  bool operator==(const Counters&) const = default;
};

Counters counters(const ChannelStage& stage) {
  return {stage.chunks, stage.late_dropped, stage.late_trimmed_samples, stage.early_dropped};
}

// One place_chunk call on a fresh stage: cursor, replay floor, delay, the chunk's timeline
// position and length, then the expected counters and runs.
struct PlacementCase {
  const char* name;
  std::uint64_t cursor;
  std::int64_t floor;
  std::uint64_t delay;
  std::int64_t position;
  std::size_t length;
  Counters counted;
  std::vector<BufferedChunk> stored;
};

class PlacementTest : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(PlacementTest, PlacesTrimsOrDropsAndCounts) {
  const PlacementCase& c = GetParam();
  ChannelStage stage;
  stage.cursor = c.cursor;
  place_chunk(stage, c.position, ramp(c.length), c.floor, c.delay);
  EXPECT_EQ(counters(stage), c.counted);
  EXPECT_EQ(buffered(stage), c.stored);
}

// PartlyBehindTheCursor: cursor 2048 and a chunk at 1536 cut 512 samples, and the rest is stored
// at 2048 from sample 513. PartlyBeforeTheFloor cuts the 512 samples below floor 512.
// BeforeTheAnchor cuts the 100 below position 0. DelayMakesItFiveSecondsAhead reaches 80680 + 320
// = 81000, equal to 1000 + 80000, so it is dropped early. NoSamples moves no counter.
INSTANTIATE_TEST_SUITE_P(
    Chunks, PlacementTest,
    ::testing::Values(
        PlacementCase{"InOrder", 0, 0, 0, 1024, 1024, {1, 0, 0, 0}, {{1024, 1024, 1}}},
        PlacementCase{"BehindTheDelay", 1024, 0, 320, 1024, 1024, {1, 0, 0, 0}, {{1344, 1024, 1}}},
        PlacementCase{
            "PartlyBehindTheCursor", 2048, 0, 0, 1536, 1024, {1, 0, 512, 0}, {{2048, 512, 513}}},
        PlacementCase{"PartlyBehindTheCursorDespiteTheDelay",
                      2048,
                      0,
                      320,
                      1024,
                      1024,
                      {1, 0, 704, 0},
                      {{2048, 320, 705}}},
        PlacementCase{"EntirelyBehindTheCursor", 4096, 0, 0, 1024, 1024, {1, 1, 0, 0}, {}},
        PlacementCase{"EntirelyBeforeTheFloor", 0, 5000, 0, 0, 1024, {1, 1, 0, 0}, {}},
        PlacementCase{
            "PartlyBeforeTheFloor", 0, 512, 0, 0, 1024, {1, 0, 512, 0}, {{512, 512, 513}}},
        PlacementCase{"BeforeTheAnchor", 0, 0, 0, -100, 1024, {1, 0, 100, 0}, {{0, 924, 101}}},
        PlacementCase{"FiveSecondsAhead", 0, 0, 0, 80000, 1024, {1, 0, 0, 1}, {}},
        PlacementCase{"DelayMakesItFiveSecondsAhead", 1000, 0, 320, 80680, 1024, {1, 0, 0, 1}, {}},
        PlacementCase{
            "JustUnderFiveSecondsAhead", 0, 0, 0, 79999, 1024, {1, 0, 0, 0}, {{79999, 1024, 1}}},
        PlacementCase{"NoSamples", 4096, 0, 0, 0, 0, {0, 0, 0, 0}, {}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// This goes through place_chunk: the chunk at 1000 removes the runs at 1024 and 2048 and cuts the
// first run to 1000 samples.
TEST(PlayoutBuffer, NewerAudioReplacesWhatWasBufferedAtOrAfterItsPlace) {
  ChannelStage stage;
  place_chunk(stage, 0, ramp(1024, 1), 0, 0);
  place_chunk(stage, 1024, ramp(1024, 2001), 0, 0);
  place_chunk(stage, 2048, ramp(1024, 4001), 0, 0);
  place_chunk(stage, 1000, ramp(100, 9001), 0, 0);
  EXPECT_EQ(buffered(stage), (std::vector<BufferedChunk>{{0, 1000, 1}, {1000, 100, 9001}}));
  // latest_end stays 3072 from the third chunk, since it tracks the furthest end placed, not what
  // is still buffered.
  EXPECT_TRUE(stage.latest_end == core::Int128(3072));
}

// With cursor 0 and delay 0, timeline positions equal block offsets in the first block.
TEST(PlayoutPull, BlocksCoverTheCursorWithSilenceInTheGaps) {
  ChannelStage stage;
  place_chunk(stage, 100, ramp(200, 1), 0, 0);      // [100, 300)
  place_chunk(stage, 900, ramp(1024, 1001), 0, 0);  // [900, 1924): crosses the block end
  const runtime::Instant now = stage.last_audio_at;

  const std::vector<std::int16_t> first = pull_block(stage, now);
  ASSERT_EQ(first.size(), 1024u);
  EXPECT_EQ(first[99], 0);
  EXPECT_EQ(first[100], 1);
  EXPECT_EQ(first[299], 200);
  EXPECT_EQ(first[300], 0);
  EXPECT_EQ(first[899], 0);
  EXPECT_EQ(first[900], 1001);
  // Offset 1023 is 123 samples into the chunk starting at 900, whose values begin at 1001.
  EXPECT_EQ(first[1023], 1124);
  EXPECT_EQ(stage.cursor, 1024u);
  // The 900 samples past 1024 stay buffered, starting at 1001 + 124 = 1125.
  EXPECT_EQ(buffered(stage), (std::vector<BufferedChunk>{{1024, 900, 1125}}));

  const std::vector<std::int16_t> second = pull_block(stage, now);
  EXPECT_EQ(second[0], 1125);
  EXPECT_EQ(second[899], 2024);
  EXPECT_EQ(second[900], 0);
  EXPECT_TRUE(stage.buffer.empty());
  // An empty buffer still yields a full silent block and still advances the cursor.
  EXPECT_EQ(pull_block(stage, now), std::vector<std::int16_t>(1024, 0));
  EXPECT_EQ(stage.cursor, 3072u);
}

TEST(PlayoutPull, AudioBehindTheCursorIsNeverPlayed) {
  ChannelStage stage;
  stage.cursor = 2048;
  stage.buffer.store(1000, ramp(2000, 1));  // [1000, 3000): 1048 samples already due
  const std::vector<std::int16_t> block = pull_block(stage, stage.last_audio_at);
  // The block covers [2048, 3072): 2048 is 1048 samples into the run, and the run ends at 3000,
  // which is block offset 952.
  EXPECT_EQ(block[0], 1049);
  EXPECT_EQ(block[951], 2000);
  EXPECT_EQ(block[952], 0);
}

// last_audio_at of the fresh stage is the time base; no chunk arrives, so every pull from 250 ms
// on pushes silence into the meter.
TEST(PlayoutLevel, ASilentChannelFallsToZeroFromItsFourthSilentTick) {
  ChannelStage stage;
  const runtime::Instant start = stage.last_audio_at;
  stage.level.push(std::vector<std::int16_t>(4000, 10000));
  // Less than 250 ms since the last chunk: the level holds.
  pull_block(stage, start + milliseconds(249));
  EXPECT_GT(stage.level.rms(), 0.3f);
  const std::vector<bool> silent_after = {false, false, false, true};
  for (std::size_t tick = 0; tick < silent_after.size(); ++tick) {
    // Pulls happen at 250, 314, 378 and 442 ms, and the test expects the level to reach zero only
    // at the last of these.
    pull_block(stage, start + milliseconds(250 + 64 * static_cast<int>(tick)));
    EXPECT_EQ(stage.level.rms() == 0.0f, silent_after[tick]) << "tick " << tick;
  }
}

TEST(PlayoutDelay, ANeedBecomesTheDelayPlusHeadroomUpToTwoSeconds) {
  struct Case {
    std::uint64_t delay;
    std::uint64_t need;
    std::uint64_t expected;
  };
  // {0, 31700} is capped at 31680 before the 320 is added, giving 32000. {0, 32001} exceeds the
  // limit and leaves 0. {2000, 1681} gives 2001, the first need that beats the delay.
  for (const Case& c : {Case{0, 1000, 1320}, Case{0, 31680, 32000}, Case{0, 31700, 32000},
                        Case{0, 32000, 32000}, Case{0, 32001, 0}, Case{2000, 1600, 2000},
                        Case{2000, 1680, 2000}, Case{2000, 1681, 2001}}) {
    SessionHarness h;
    Capture& capture = h.begin_fake_capture();
    capture.playout_delay = c.delay;
    adjust_playout_delay(capture, SourceChannel::Mic, c.need);
    EXPECT_EQ(capture.playout_delay, c.expected) << c.delay << " " << c.need;
  }
}

TEST(PlayoutDelay, AnUnabsorbableNeedWarnsOncePerChannelForTheWholeCapture) {
  SessionHarness h;
  Capture& capture = h.begin_fake_capture();
  core::testing::LogCapture logs;
  for (int k = 0; k < 3; ++k) {
    // Three Mic needs past the limit return no raise and log one warning between them.
    EXPECT_FALSE(adjust_playout_delay(capture, SourceChannel::Mic, 32001 + k));
  }
  adjust_playout_delay(capture, SourceChannel::System, 48000);
  const auto warnings =
      logs.find("capture audio arrives later than the playout delay can absorb; trimming it");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].level, core::log::Level::Warn);
  EXPECT_EQ(warnings[0].text(),
            "capture audio arrives later than the playout delay can absorb; trimming it "
            "channel=Mic need_ms=2000 playout_ms=0 max_ms=2000");
  EXPECT_EQ(warnings[1].text(),
            "capture audio arrives later than the playout delay can absorb; trimming it "
            "channel=System need_ms=3000 playout_ms=0 max_ms=2000");
  // Needs past the limit never touch the delay.
  EXPECT_EQ(capture.playout_delay, 0u);
}

// Both channels are placed from 0 and pulled once, so both cursors are at 1024 before the raise.
TEST(PlayoutDelay, ARaiseMovesBothChannelsAndNothingPlayedPlaysAgain) {
  SessionHarness h;
  Capture& capture = h.begin_fake_capture();
  ChannelStage& mic = capture.stage(SourceChannel::Mic);
  ChannelStage& system = capture.stage(SourceChannel::System);
  place_chunk(mic, 0, ramp(4096), 0, 0);
  place_chunk(system, 0, ramp(3000), 0, 0);
  pull_block(mic, h.clock.now());
  pull_block(system, h.clock.now());
  // A prefilled arrival record shows that the raise clears the channel's history.
  mic.arrival_history.push_back(LateRecord{h.clock.now(), 100, 0, 0, 0, false, false});

  const std::optional<DelayRaise> raise = adjust_playout_delay(capture, SourceChannel::Mic, 1000);
  ASSERT_TRUE(raise);
  EXPECT_EQ(raise->from, 0u);
  EXPECT_EQ(raise->to, 1320u);
  EXPECT_EQ(capture.playout_delay, 1320u);
  // The mic remainder of 3072 samples from 1025 moves from 1024 to 1024 + 1320 = 2344; the system
  // keeps 3000 - 1024 = 1976 samples.
  EXPECT_EQ(buffered(mic), (std::vector<BufferedChunk>{{2344, 3072, 1025}}));
  EXPECT_EQ(buffered(system), (std::vector<BufferedChunk>{{2344, 1976, 1025}}));
  EXPECT_TRUE(mic.arrival_history.empty());
  EXPECT_EQ(mic.minimum_margin, 0u);
  // What the cursors had reached under the old delay is the new floor.
  EXPECT_TRUE(capture.replay_floor == core::Int128(1024));

  // The next block replays nothing: the delay opens silence, then the audio goes on.
  const std::vector<std::int16_t> block = pull_block(mic, h.clock.now());
  // The cursor is at 1024 and the nearest run starts at 2344, so block [1024, 2048) is silent.
  EXPECT_EQ(block, std::vector<std::int16_t>(1024, 0));
  // A late copy of already played audio stays behind the floor.
  place_chunk(mic, 0, ramp(1024), wide(capture.replay_floor), capture.playout_delay);
  // With floor 1024, the copy at 0 gets skip 1024, its whole length, so it counts as late-dropped.
  EXPECT_EQ(mic.late_dropped, 1u);

  // A lower need never lowers the delay.
  EXPECT_FALSE(adjust_playout_delay(capture, SourceChannel::System, 10));
  // Need 10 targets 330, below 1320, so nothing changes.
  EXPECT_EQ(capture.playout_delay, 1320u);
}

// A harness whose capture is released with both fake sources' chunks fed by hand.
class PlayoutSessionTest : public ::testing::Test {
 protected:
  // The capture is begun but not released; tests that need placement call testing::release, and
  // the others see it paused.
  PlayoutSessionTest() : capture(h.begin_fake_capture()) {}

  // An index advances the device position by 1024 and the qpc by 640000 units of 100 ns, which is
  // 64 ms. captured_after is an offset from start, and it may be left out.
  audio::PcmChunk chunk(std::uint64_t index, std::optional<runtime::Duration> captured_after,
                        std::int16_t value = 100) {
    audio::PcmChunk c;
    c.samples.assign(1024, value);
    if (captured_after) c.captured_at = start + *captured_after;
    c.device_position = index * 1024;
    c.qpc_100ns = static_cast<std::int64_t>(index) * 640000;
    return c;
  }
  void deliver(SourceChannel channel, audio::PcmChunk c) {
    on_source_event(*h.session, channel, audio::AudioEvent::chunk(std::move(c)));
  }

  SessionHarness h;
  Capture& capture;
  runtime::Instant start = h.clock.now();
};

// Unreleased, the capture is paused, so the chunk is not placed, while on_chunk still updates the
// level, last_audio_at, first_audio and heard_nonzero.
TEST_F(PlayoutSessionTest, APausedChunkMovesTheLevelButIsNeverPlaced) {
  h.clock.advance(milliseconds(100));
  deliver(SourceChannel::Mic, chunk(0, milliseconds(20)));
  const ChannelStage& mic = capture.stage(SourceChannel::Mic);
  EXPECT_TRUE(mic.buffer.empty());
  EXPECT_EQ(mic.chunks, 0u);
  EXPECT_GT(mic.level.rms(), 0.0f);
  EXPECT_EQ(mic.last_audio_at, h.clock.now());
  EXPECT_TRUE(mic.first_audio);
  EXPECT_TRUE(mic.heard_nonzero);
}

// The boundary sits at start + 200 ms and chunks arrive at start + 300 ms.
TEST_F(PlayoutSessionTest, AfterResumeChunksCapturedBeforeTheDiscardStayUnplaced) {
  h.clock.advance(milliseconds(200));
  capture.discard_boundary = h.clock.now();
  testing::release(capture);
  h.clock.advance(milliseconds(100));
  struct Case {
    const char* name;
    std::optional<runtime::Duration> captured_after;
    bool placed;
  };
  // Without a capture time a chunk counts as captured 64 ms before its arrival.
  for (const Case& c : {Case{"captured before", milliseconds(199), false},
                        Case{"captured at", milliseconds(200), true},
                        Case{"no capture time", std::nullopt, true}}) {
    // Each case resets the anchor, buffer and chunk count; the no-time case is taken as captured
    // at 300 - 64 = 236 ms, after the boundary.
    ChannelStage& mic = capture.stage(SourceChannel::Mic);
    mic.timeline.anchor.reset();
    mic.buffer.clear();
    mic.chunks = 0;
    deliver(SourceChannel::Mic, chunk(0, c.captured_after));
    EXPECT_EQ(mic.chunks, c.placed ? 1u : 0u) << c.name;
  }
  // A chunk without a capture time that arrives 63 ms after the discard was captured
  // before it.
  h.clock.advance(milliseconds(40));
  // Now at start + 340 ms, the boundary is 277 ms, and a chunk without a time is taken as captured
  // at 276 ms.
  capture.discard_boundary = h.clock.now() - milliseconds(63);
  ChannelStage& system = capture.stage(SourceChannel::System);
  deliver(SourceChannel::System, chunk(0, std::nullopt));
  EXPECT_EQ(system.chunks, 0u);
}

// After release, chunks valued 7 and 8 come out of consecutive mic pulls in capture order; the
// unfed system channel pulls silence.
TEST_F(PlayoutSessionTest, ChunksPlayOneBlockPerTickBehindTheirCaptureTime) {
  testing::release(capture);
  h.clock.advance(milliseconds(70));
  deliver(SourceChannel::Mic, chunk(0, milliseconds(0), 7));
  h.clock.advance(milliseconds(64));
  deliver(SourceChannel::Mic, chunk(1, milliseconds(64), 8));
  EXPECT_EQ(pull_playout_frames(*h.session, SourceChannel::Mic),
            std::vector<std::int16_t>(1024, 7));
  EXPECT_EQ(pull_playout_frames(*h.session, SourceChannel::Mic),
            std::vector<std::int16_t>(1024, 8));
  EXPECT_EQ(pull_playout_frames(*h.session, SourceChannel::System),
            std::vector<std::int16_t>(1024, 0));
}

// System audio leaves the capture Admitted and publishes nothing. The first mic chunk switches it
// to Streaming with one status, which still reads paused because the capture was never released.
TEST_F(PlayoutSessionTest, OnlyTheMicrophoneFirstAudioMakesAnAdmittedCaptureStream) {
  h.open_fake_socket(true);
  h.sent();
  deliver(SourceChannel::System, chunk(0, milliseconds(0)));
  EXPECT_TRUE(capture.phase.is(CapturePhase::Kind::Admitted));
  EXPECT_TRUE(h.sent().empty());
  deliver(SourceChannel::Mic, chunk(0, milliseconds(0)));
  EXPECT_TRUE(capture.phase.is(CapturePhase::Kind::Streaming));
  const std::vector<std::string> sent = h.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find(R"("state":"paused")"), std::string::npos);
  // Later chunks publish nothing.
  deliver(SourceChannel::Mic, chunk(1, milliseconds(64)));
  EXPECT_TRUE(h.sent().empty());
}

// A gap only logs and leaves source_lost unset; an invalidated event logs the re-bind, and the
// test expects the mic stage marked lost.
TEST_F(PlayoutSessionTest, GapsAreLoggedAndTerminalEventsAskForARebind) {
  core::testing::LogCapture logs;
  on_source_event(*h.session, SourceChannel::System, audio::AudioEvent::gap(480));
  const auto gaps = logs.find("source reported a gap");
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].text(), "source reported a gap channel=System missing_samples=480");
  EXPECT_FALSE(capture.stage(SourceChannel::System).source_lost);

  on_source_event(*h.session, SourceChannel::Mic, audio::AudioEvent::invalidated());
  const auto rebinds = logs.find("source needs a re-bind");
  ASSERT_EQ(rebinds.size(), 1u);
  EXPECT_EQ(rebinds[0].text(), "source needs a re-bind channel=Mic event=Invalidated");
  EXPECT_TRUE(capture.stage(SourceChannel::Mic).source_lost);
}

// With the phase at Stopping, on_source_event returns first, so neither the chunk nor the ended
// event changes the stage.
TEST_F(PlayoutSessionTest, EventsOfAStoppingCaptureAreDropped) {
  testing::release(capture);
  capture.phase = CapturePhase::of(CapturePhase::Kind::Stopping);
  deliver(SourceChannel::Mic, chunk(0, milliseconds(0)));
  on_source_event(*h.session, SourceChannel::Mic, audio::AudioEvent::ended());
  const ChannelStage& mic = capture.stage(SourceChannel::Mic);
  EXPECT_EQ(mic.chunks, 0u);
  EXPECT_FALSE(mic.first_audio);
  EXPECT_FALSE(mic.source_lost);
}

// Every chunk arrives 200 ms after its capture while the cursor plays 128 ms behind: all
// of it is late. After 3 s of that the delay rises to what the chunks need plus 20 ms,
// and the chunks that follow are placed in time.
TEST_F(PlayoutSessionTest, SustainedLatenessRaisesTheDelayForBothChannels) {
  testing::release(capture);
  core::testing::LogCapture logs;
  const runtime::Duration lateness = milliseconds(200);
  runtime::Instant next_tick = start + kCaptureTickFirst;
  for (std::uint64_t k = 0; k < 80; ++k) {
    const runtime::Duration captured = milliseconds(64 * static_cast<std::int64_t>(k));
    // Ticks due before this chunk's arrival pull their blocks first.
    while (next_tick <= start + captured + lateness) {
      h.clock.advance_to(next_tick);
      for (SourceChannel channel : kSourceChannels) pull_playout_frames(*h.session, channel);
      next_tick += kCaptureTickPeriod;
    }
    h.clock.advance_to(start + captured + lateness);
    deliver(SourceChannel::Mic, chunk(k, captured));
  }
  const auto raises = logs.find("capture audio arrives late; raising the playout delay");
  ASSERT_EQ(raises.size(), 1u);
  // behind = 16 * 200 ms - 1024 = 2176 samples (136 ms); the delay becomes 156 ms.
  EXPECT_EQ(raises[0].text(),
            "capture audio arrives late; raising the playout delay channel=Mic need_ms=136 "
            "from_ms=0 to_ms=156");
  // 2176 plus 320 of headroom gives 2496 samples, which logs as 156 ms.
  EXPECT_EQ(capture.playout_delay, 2496u);
  const ChannelStage& mic = capture.stage(SourceChannel::Mic);
  // Before the raise, most chunks arrive wholly behind the cursor and are dropped whole.
  EXPECT_GT(mic.late_dropped, 40u);
  // Once raised, the chunks arrive before their block is pulled.
  const std::uint64_t dropped = mic.late_dropped;
  for (std::uint64_t k = 80; k < 90; ++k) {
    const runtime::Duration captured = milliseconds(64 * static_cast<std::int64_t>(k));
    while (next_tick <= start + captured + lateness) {
      h.clock.advance_to(next_tick);
      pull_playout_frames(*h.session, SourceChannel::Mic);
      next_tick += kCaptureTickPeriod;
    }
    h.clock.advance_to(start + captured + lateness);
    deliver(SourceChannel::Mic, chunk(k, captured));
  }
  EXPECT_EQ(mic.late_dropped, dropped);
  // The counter covers the whole run: late chunks before the raise were dropped, never cut, and
  // none after it are late.
  EXPECT_EQ(mic.late_trimmed_samples, 0u);
}

TEST(PlayoutRestart, ANewSourceStartsAFreshTimelineAndKeepsTheCounters) {
  ChannelStage stage;
  stage.timeline.anchor = core::TimelineAnchor{true, 5, 6, 7};
  place_chunk(stage, 0, ramp(10), 0, 0);
  stage.arrival_history.push_back(LateRecord{stage.started_at, -50, 100, 0, 0, false, false});
  stage.run_started_at = stage.started_at;
  stage.cursor = 4096;
  const runtime::Instant later = stage.started_at + milliseconds(900);
  // The restart comes 900 ms after the start; the cursor and the chunk counter, 1 from the
  // placement, must survive it.
  restart_channel_playout(stage, later);
  EXPECT_FALSE(stage.timeline.anchor);
  EXPECT_TRUE(stage.buffer.empty());
  EXPECT_TRUE(stage.arrival_history.empty());
  EXPECT_FALSE(stage.run_started_at);
  // The test expects minimum_margin 150 after the restart, the value left once the arrival records
  // are forgotten.
  EXPECT_EQ(stage.minimum_margin, 150u);
  EXPECT_EQ(stage.last_audio_at, later);
  EXPECT_EQ(stage.cursor, 4096u);
  EXPECT_EQ(stage.chunks, 1u);
}

}  // namespace
}  // namespace zarn::host
