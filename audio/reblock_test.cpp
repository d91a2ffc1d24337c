/*
 * Exercises Reblocker through its public calls with gtest, covering block cutting, gap handling,
 * flush padding, silence merging, stamping and the debug texts of audio events. ramp builds
 * distinct sample values, so a chunk's contents show which input samples landed where. chunk_at
 * fails with the event's text whenever an expected chunk turns out to be some other event.
 */
#include "audio/reblock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <vector>

namespace zarn::audio {
namespace {

using namespace std::chrono_literals;
using Samples = std::vector<std::int16_t>;
using Events = std::vector<AudioEvent>;

Samples ramp(std::size_t count, int start) {
  Samples samples(count);
  // Each value is start + k, so each sample is identifiable; the largest value these tests build
  // is 3147, well inside 16 bits.
  for (std::size_t k = 0; k < count; ++k) samples[k] = static_cast<std::int16_t>(start + k);
  return samples;
}

const PcmChunk& chunk_at(const Events& events, std::size_t index) {
  const PcmChunk* chunk = events.at(index).as_chunk();
  // Throwing instead of returning null lets a wrong event fail the test with its debug text rather
  // than dereferencing null.
  if (chunk == nullptr) throw std::runtime_error("not a chunk: " + debug_text(events.at(index)));
  return *chunk;
}

TEST(Reblocker, CutsChunksOfTheBlockSize) {
  Reblocker reblocker(1024);
  Events events;
  reblocker.push(ramp(1000, 0), 0, false, std::nullopt, events);
  EXPECT_TRUE(events.empty());
  // 1000 + 48 = 1048 samples makes one 1024-sample chunk and leaves 24 open.
  reblocker.push(ramp(48, 1000), 0, false, std::nullopt, events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(chunk_at(events, 0).samples, ramp(1024, 0));
  EXPECT_EQ(chunk_at(events, 0).device_position, 0u);
  EXPECT_EQ(reblocker.open_samples(), 24u);

  // A push spanning several blocks emits them all, in order.
  reblocker.push(ramp(2100, 1048), 0, false, std::nullopt, events);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(chunk_at(events, 1).samples, ramp(1024, 1024));
  EXPECT_EQ(chunk_at(events, 1).device_position, 1024u);
  EXPECT_EQ(chunk_at(events, 2).samples, ramp(1024, 2048));
  EXPECT_EQ(chunk_at(events, 2).device_position, 2048u);
  // 24 open plus 2100 pushed is 2124; two chunks take 2048, which leaves 76 open.
  EXPECT_EQ(reblocker.open_samples(), 24u + 2100 - 2048);
}

TEST(Reblocker, GapsBecomeSilenceInsideTheBlockOrGapEvents) {
  // Each case pushes `open` samples and then reports `missing` ones; it checks any completed
  // chunk, any gap event, the fill afterwards and the next device position.
  struct Case {
    const char* name;
    std::size_t open;
    std::uint64_t missing;
    std::size_t zeros_in_chunk;  // 0: no chunk emitted
    std::uint64_t gap_event;     // 0: none
    std::size_t open_after;
    std::uint64_t next_position;
  };
  for (const Case& c : {
           // In beyond, 424 zeros complete the 600-sample block, the other 176 become a gap, and
           // the position is 1024 + 176 = 1200. In nothing_open, all 500 go to the gap event, and
           // a zero gap changes nothing.
           Case{"inside", 600, 100, 0, 0, 700, 0},
           Case{"fills_exactly", 600, 424, 424, 0, 0, 1024},
           Case{"beyond", 600, 600, 424, 176, 0, 1200},
           Case{"nothing_open", 0, 500, 0, 500, 0, 500},
           Case{"zero", 300, 0, 0, 0, 300, 0},
       }) {
    SCOPED_TRACE(c.name);
    Reblocker reblocker(1024);
    Events events;
    // For nothing_open this pushes zero samples and leaves no block open.
    reblocker.push(ramp(c.open, 1), 0, false, std::nullopt, events);
    reblocker.gap(c.missing, events);
    std::size_t index = 0;
    if (c.zeros_in_chunk > 0) {
      ASSERT_GT(events.size(), index);
      const PcmChunk& chunk = chunk_at(events, index++);
      Samples expected = ramp(c.open, 1);
      expected.resize(1024, 0);
      EXPECT_EQ(chunk.samples, expected);
      EXPECT_EQ(chunk.device_position, 0u);
    }
    if (c.gap_event > 0) {
      ASSERT_GT(events.size(), index);
      EXPECT_EQ(events[index++], AudioEvent::gap(c.gap_event));
    }
    EXPECT_EQ(events.size(), index);
    EXPECT_EQ(reblocker.open_samples(), c.open_after);
    EXPECT_EQ(reblocker.device_position(), c.next_position);

    // The next chunk carries the position after the gap.
    events.clear();
    // For inside and zero a block is already part-filled, so this push completes exactly one
    // chunk, which starts at position 0.
    reblocker.push(ramp(1024, 0), 0, false, std::nullopt, events);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(chunk_at(events, 0).device_position, c.next_position);
  }
}

TEST(Reblocker, FlushPadsTheOpenBlock) {
  Reblocker reblocker(1024);
  Events events;
  // With nothing open, flush emits nothing.
  reblocker.flush(events);
  EXPECT_TRUE(events.empty());

  reblocker.push(Samples{7}, 0, false, std::nullopt, events);
  reblocker.flush(events);
  ASSERT_EQ(events.size(), 1u);
  Samples expected(1024, 0);
  expected[0] = 7;
  EXPECT_EQ(chunk_at(events, 0).samples, expected);
  // The block has gone out, so this flush finds it empty.
  reblocker.flush(events);
  EXPECT_EQ(events.size(), 1u);
}

TEST(Reblocker, ChunkIsSilentOnlyWhenEveryPacketWas) {
  struct Case {
    std::vector<bool> packets;  // silent flag of each 512-sample packet
    std::vector<bool> chunks;   // silent flag of each emitted chunk
  };
  // Each packet is half a block, so packets pair into chunks. In {true, true, false, true} the
  // first pair is silent, while the second pair holds a non-silent packet.
  for (const Case& c : {Case{{true, true}, {true}}, Case{{true, false}, {false}},
                        Case{{false, true, true, true}, {false, true}},
                        Case{{true, true, false, true}, {true, false}}}) {
    Reblocker reblocker(1024);
    Events events;
    for (const bool silent : c.packets) {
      reblocker.push(Samples(512, 0), 0, silent, std::nullopt, events);
    }
    ASSERT_EQ(events.size(), c.chunks.size());
    for (std::size_t k = 0; k < events.size(); ++k) {
      EXPECT_EQ(chunk_at(events, k).silent_flag, c.chunks[k]) << k;
    }
  }
}

TEST(Reblocker, StampsTheFirstSampleOfEachChunk) {
  const std::int64_t t = 1'000'000'000;
  const Instant c = Instant{} + 5s;
  Reblocker reblocker(1024);
  Events events;
  // The 924 samples open a block stamped 333 that is 100 samples short of full.
  reblocker.push(Samples(924, 1), 333, false, c - 1s, events);
  EXPECT_EQ(reblocker.next_stamp(), 333 + 924 * 625);
  // The next chunk starts at index 100 of this packet.
  reblocker.push(Samples(1200, 2), t, false, c, events);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(chunk_at(events, 0).qpc_100ns, 333);
  EXPECT_EQ(chunk_at(events, 0).captured_at, c - 1s);
  // The second chunk opens at index 100, which gives t + 100 * 625 = t + 62,500 and a capture time
  // 100 * 62.5 µs = 6.25 ms after c.
  EXPECT_EQ(chunk_at(events, 1).qpc_100ns, t + 62'500);
  EXPECT_EQ(chunk_at(events, 1).captured_at, c + 6250us);
  // The stamp comes from the second packet's own stamp, not from the first packet's.
  EXPECT_EQ(reblocker.next_stamp(), t + 1200 * 625);

  // A packet without a capture time completes the open chunk, which keeps the time it
  // was opened with, and opens the next one without a time.
  reblocker.push(Samples(1024, 3), t + 1200 * 625, false, std::nullopt, events);
  ASSERT_EQ(events.size(), 3u);
  // The open block began at index 1124 of the second packet: its capture time is c + 1124 * 62.5
  // µs = c + 70.25 ms, and its 76 samples plus 948 new ones complete it.
  EXPECT_EQ(chunk_at(events, 2).qpc_100ns, t + 1124 * 625);
  EXPECT_EQ(chunk_at(events, 2).captured_at, c + 70250us);
  reblocker.flush(events);
  ASSERT_EQ(events.size(), 4u);
  // The next block opens at index 948 of the third packet, so its stamp is (t + 1200 * 625) + 948
  // * 625 = t + 2148 * 625.
  EXPECT_EQ(chunk_at(events, 3).qpc_100ns, t + 2148 * 625);
  EXPECT_EQ(chunk_at(events, 3).captured_at, std::nullopt);

  // A gap moves the next stamp on by the missing samples.
  reblocker.gap(10, events);
  // After the third push the next stamp was t + (1200 + 1024) * 625.
  EXPECT_EQ(reblocker.next_stamp(), t + 2224 * 625 + 10 * 625);
}

TEST(Reblocker, ZeroBlockSizeIsRefused) {
  try {
    Reblocker reblocker(0);
    ADD_FAILURE() << "accepted";
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "chunk size must be non-zero");
  }
}

TEST(Reblocker, EventTexts) {
  // The fields, in order, are samples, capture time, device position, stamp and silent flag,
  // matching the expected text.
  PcmChunk chunk{Samples(1024, 0), std::nullopt, 2048, -5, true};
  EXPECT_EQ(debug_text(AudioEvent::chunk(chunk)),
            "Chunk(PcmChunk { samples: 1024, captured_at: None, device_position: 2048, "
            "qpc_100ns: -5, silent_flag: true })");
  EXPECT_EQ(debug_text(AudioEvent::gap(500)), "Gap { missing_samples: 500 }");
  EXPECT_EQ(debug_text(AudioEvent::invalidated()), "Invalidated");
  EXPECT_EQ(debug_text(AudioEvent::ended()), "Ended");
  // Ended and Invalidated are terminal, while a gap is not.
  EXPECT_TRUE(AudioEvent::ended().is_terminal());
  EXPECT_TRUE(AudioEvent::invalidated().is_terminal());
  EXPECT_FALSE(AudioEvent::gap(1).is_terminal());
}

}  // namespace
}  // namespace zarn::audio
