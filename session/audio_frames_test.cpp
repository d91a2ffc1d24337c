/*
 * Tests for turning pulled playout blocks into socket frames. Each test starts from a harness
 * capture whose privacy gate is closed, and only `testing::release` opens it. Blocks go through
 * `pump_frames_to_socket`, ticks go through `send_held_audio` or `run_capture_tick`, and the test
 * then checks what reaches the fake socket's outbound queue, what stays in `capture.held_audio`
 * and what the drop counters and logs record. Frames are read back as raw bytes: a 21-byte header,
 * then the source byte at offset 21, then the little-endian samples from offset 22.
 */
#include "session/audio_frames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/testing/log_capture.hpp"
#include "session/capture_tick.hpp"
#include "session/testing/session_fixture.hpp"

namespace zarn::host {
namespace {

using testing::SessionHarness;

// Set as the capture's session id by the fixture, so the 16 id bytes in every frame header can be
// rebuilt by `expected_frame`.
const core::Uuid kSessionId = *core::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");

// 1024 samples, all equal to `value`, so that `first_samples` can tell which block a frame
// carried.
std::vector<std::int16_t> block_of(std::int16_t value) {
  return std::vector<std::int16_t>(1024, value);
}

class AudioFramesTest : public ::testing::Test {
 protected:
  AudioFramesTest() : capture(h.begin_fake_capture()) { capture.session_id = kSessionId; }

  // Admits a socket; its outbound queue stays with the test.
  testing::FakeSocket& admit() {
    // Passing `true` opens the socket already admitted; `false` (used later) leaves it connecting.
    testing::FakeSocket& socket = h.open_fake_socket(true);
    h.sent();
    return socket;
  }
  void pump(SourceChannel channel, std::vector<std::int16_t> block) {
    pump_frames_to_socket(*h.session, channel, std::move(block));
  }
  // Drains the socket's outbound queue until `try_recv` reports anything but Received. `std::get`
  // throws if an item other than `OutboundAudio` is queued, which fails the test.
  static std::vector<OutboundAudio> received(testing::FakeSocket& socket) {
    std::vector<OutboundAudio> frames;
    for (;;) {
      auto next = socket.ends.outbound.try_recv();
      if (next.status != runtime::RecvStatus::Received) return frames;
      frames.push_back(std::get<OutboundAudio>(std::move(*next.item)));
    }
  }
  // The first sample of each frame: which block it carried.
  static std::vector<std::int16_t> first_samples(const std::vector<OutboundAudio>& frames) {
    std::vector<std::int16_t> firsts;
    for (const OutboundAudio& audio : frames) {
      // Bytes 22 and 23 hold sample 0, low byte first. For example, 0x34 and 0x12 give 0x1234.
      firsts.push_back(static_cast<std::int16_t>(audio.frame[22] | (audio.frame[23] << 8)));
    }
    return firsts;
  }

  SessionHarness h;
  Capture& capture;
};

// The expected wire frame: the four magic letters and version 0x02, the 16 session-id bytes, the
// source byte, then each sample as low byte and high byte. For 1024 samples that is 5 + 16 + 1 +
// 2048 = 2070 bytes.
std::vector<std::uint8_t> expected_frame(std::uint8_t source,
                                         const std::vector<std::int16_t>& samples) {
  std::vector<std::uint8_t> bytes = {'Z', 'A', 'R', 'N', 0x02};
  const auto& id = kSessionId.bytes();
  bytes.insert(bytes.end(), id.begin(), id.end());
  bytes.push_back(source);
  for (const std::int16_t sample : samples) {
    bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) >> 8));
  }
  return bytes;
}

struct FrameCase {
  const char* name;
  SourceChannel channel;
  bool released;
};

class AudioFrameBytesTest : public AudioFramesTest,
                            public ::testing::WithParamInterface<FrameCase> {};

TEST_P(AudioFrameBytesTest, HeaderThenLittleEndianSamplesSilencedWhilePaused) {
  const FrameCase& c = GetParam();
  testing::FakeSocket& socket = admit();
  if (c.released) testing::release(capture);
  std::vector<std::int16_t> samples(1024);
  for (std::size_t k = 0; k < samples.size(); ++k) {
    samples[k] = static_cast<std::int16_t>(k * 67 - 30000);
  }
  // Fixed values at the start make the byte order visible: 0x1234 becomes 0x34 0x12, and -2
  // (0xfffe) becomes 0xfe 0xff.
  samples[0] = 0x1234;
  samples[1] = -2;
  pump(c.channel, samples);

  const std::vector<OutboundAudio> frames = received(socket);
  ASSERT_EQ(frames.size(), 1u);
  // On the wire, Mic is source 0 and System (call audio) is source 1.
  const std::uint8_t source = c.channel == SourceChannel::Mic ? 0 : 1;
  const std::vector<std::uint8_t> expected =
      expected_frame(source, c.released ? samples : std::vector<std::int16_t>(1024, 0));
  ASSERT_EQ(frames[0].frame.size(), 2070u);
  EXPECT_EQ(frames[0].frame, expected);
  if (c.released) {
    EXPECT_EQ(frames[0].frame[22], 0x34);
    EXPECT_EQ(frames[0].frame[23], 0x12);
    EXPECT_EQ(frames[0].frame[24], 0xfe);
    EXPECT_EQ(frames[0].frame[25], 0xff);
  }
  // The frame carries the gate's epoch and change count as read when the block was sealed. Nothing
  // changes them afterwards, so they still match.
  const PauseState::Snapshot gate = capture.privacy.gate()->snapshot();
  EXPECT_EQ(frames[0].epoch, gate.epoch);
  EXPECT_EQ(frames[0].privacy_changes, capture.privacy.changes());
}

INSTANTIATE_TEST_SUITE_P(
    Channels, AudioFrameBytesTest,
    ::testing::Values(FrameCase{"MicReleased", SourceChannel::Mic, true},
                      FrameCase{"CallAudioReleased", SourceChannel::System, true},
                      FrameCase{"MicPaused", SourceChannel::Mic, false},
                      FrameCase{"CallAudioPaused", SourceChannel::System, false}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(AudioFramesTest, SealingZeroesEverySampleOnlyWhileTheGateIsClosed) {
  std::vector<std::int16_t> samples = {1, -1, 32767, -32768};
  const FrameStamp paused = seal_block(capture, samples);
  EXPECT_EQ(samples, (std::vector<std::int16_t>{0, 0, 0, 0}));
  testing::release(capture);
  samples = {1, -1, 32767, -32768};
  const FrameStamp released = seal_block(capture, samples);
  EXPECT_EQ(samples, (std::vector<std::int16_t>{1, -1, 32767, -32768}));
  // A resume reopens the gate at the epoch it quoted; the change counter tells them apart.
  EXPECT_EQ(released.epoch, paused.epoch);
  EXPECT_EQ(released.privacy_changes, paused.privacy_changes + 1);
  capture.privacy.close_gate();
  samples = {5, 6, 7, 8};
  const FrameStamp closed_again = seal_block(capture, samples);
  EXPECT_EQ(samples, (std::vector<std::int16_t>{0, 0, 0, 0}));
  EXPECT_EQ(closed_again.epoch, released.epoch + 1);
  EXPECT_EQ(closed_again.privacy_changes, released.privacy_changes + 1);
}

TEST_F(AudioFramesTest, HeldBlocksGoFirstAtMostFourPerTickAheadOfNewOnes) {
  for (std::int16_t k = 1; k <= 6; ++k) {
    pump(k % 2 == 1 ? SourceChannel::Mic : SourceChannel::System, block_of(k));
  }
  // Six blocks are held, alternating Mic and System, starting with Mic. Before admission
  // `send_held_audio` forwards none of them.
  send_held_audio(*h.session, kHeldAudioPerTick);  // nothing leaves before admission
  ASSERT_EQ(capture.held_audio.size(), 6u);
  EXPECT_EQ(capture.held_audio[1].channel, SourceChannel::System);

  testing::FakeSocket& socket = admit();
  // A tick: two new blocks queue behind the held ones, then four held ones leave.
  pump(SourceChannel::Mic, block_of(7));
  pump(SourceChannel::System, block_of(8));
  send_held_audio(*h.session, kHeldAudioPerTick);
  std::vector<OutboundAudio> frames = received(socket);
  // Blocks 1 to 4 leave in order. They were sealed when pumped, while the gate was closed, so
  // their samples stay zero.
  EXPECT_EQ(first_samples(frames), (std::vector<std::int16_t>{0, 0, 0, 0}));  // held paused
  EXPECT_EQ(frames[0].frame[21], 0);
  EXPECT_EQ(frames[1].frame[21], 1);
  // Blocks 7 and 8 were held behind 5 and 6 rather than sent: 6 + 2 − 4 = 4 remain.
  EXPECT_EQ(capture.held_audio.size(), 4u);

  testing::release(capture);
  // Each pass mimics a tick. On the first, block 10 is held behind 5 to 8 and those four leave, so
  // 10 stays held. On the second, 10 and then 11 leave.
  for (int tick = 0; tick < 2; ++tick) {
    pump(SourceChannel::Mic, block_of(static_cast<std::int16_t>(10 + tick)));
    send_held_audio(*h.session, kHeldAudioPerTick);
  }
  frames = received(socket);
  // 5, 6 (held while paused), 7, 8, then the new released blocks in order.
  ASSERT_EQ(frames.size(), 6u);
  // Blocks 7 and 8 were also pumped while the gate was closed. Sealing happens at pump time, not
  // at forwarding, so opening the gate later does not unsilence them.
  EXPECT_EQ(first_samples(frames), (std::vector<std::int16_t>{0, 0, 0, 0, 10, 11}));
  EXPECT_TRUE(capture.held_audio.empty());
  // With nothing held a block goes straight to the socket.
  pump(SourceChannel::System, block_of(12));
  EXPECT_EQ(first_samples(received(socket)), (std::vector<std::int16_t>{12}));
}

TEST_F(AudioFramesTest, EachTickSendsMicThenCallAudioAndDrainsTheBacklogByTwo) {
  const auto tick = [&] {
    h.clock.advance_to(capture.capture_tick.due());
    capture.capture_tick.fire(h.clock.now());
    run_capture_tick(*h.session);
  };
  for (int k = 0; k < 3; ++k) tick();
  // Each tick pulls one Mic block and one System block, so three ticks before admission hold six.
  EXPECT_EQ(capture.held_audio.size(), 6u);
  testing::FakeSocket& socket = admit();
  std::vector<std::size_t> sent_per_tick;
  std::vector<std::uint8_t> sources;
  for (int k = 0; k < 4; ++k) {
    tick();
    const std::vector<OutboundAudio> frames = received(socket);
    sent_per_tick.push_back(frames.size());
    for (const OutboundAudio& audio : frames) sources.push_back(audio.frame[21]);
  }
  // After admission each tick adds 2 and forwards up to 4. Held counts go 6+2−4=4, 4+2−4=2,
  // 2+2−4=0. On the fourth tick nothing is held, so its two blocks go straight out: 4, 4, 4, 2.
  EXPECT_EQ(sent_per_tick, (std::vector<std::size_t>{4, 4, 4, 2}));
  EXPECT_EQ(sources, (std::vector<std::uint8_t>{0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}));
  EXPECT_TRUE(capture.held_audio.empty());
}

TEST_F(AudioFramesTest, AtMost626BlocksAreHeldTheOldestGoingFirst) {
  // The first two blocks are the call audio's: only the very first one goes.
  pump(SourceChannel::System, block_of(1));
  pump(SourceChannel::System, block_of(1));
  // The loop pumps 625 Mic blocks, so 627 blocks arrive in total. One over the 626 limit evicts
  // only the oldest, which is the first System block.
  for (int k = 2; k < 627; ++k) pump(SourceChannel::Mic, block_of(1));
  ASSERT_EQ(capture.held_audio.size(), 626u);
  EXPECT_EQ(capture.held_audio[0].channel, SourceChannel::System);
  EXPECT_EQ(capture.held_audio[1].channel, SourceChannel::Mic);
}

TEST_F(AudioFramesTest, BlocksAreDroppedWithoutAnAdmittedSocketOnceStartingIsOver) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"a connecting socket after an admission",
       [&] {
         capture.first_admission = h.clock.now();
         h.open_fake_socket(false);
       }},
      {"awaiting a token before any admission",
       [&] { capture.phase = CapturePhase::awaiting_token(h.clock.now(), DisconnectReason{}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a clean Starting capture with no admission and no held blocks, so only
    // its own arrangement decides whether the block is dropped.
    capture.held_audio.clear();
    capture.first_admission.reset();
    capture.phase = CapturePhase::of(CapturePhase::Kind::Starting);
    c.arrange();
    pump(SourceChannel::Mic, block_of(1));
    EXPECT_TRUE(capture.held_audio.empty());
  }
}

TEST_F(AudioFramesTest, AFullSocketQueueDropsFramesAndWarnsAtPowersOfTwo) {
  testing::FakeSocket& socket = admit();
  core::testing::LogCapture logs;
  for (std::size_t k = 0; k < kOutboundQueueCapacity + 9; ++k) {
    pump(SourceChannel::System, block_of(1));
  }
  // Only the channel whose frame was refused counts a drop: 9 blocks past capacity give 9 System
  // drops.
  EXPECT_EQ(capture.stage(SourceChannel::System).backlog_drops, 9u);
  EXPECT_EQ(capture.stage(SourceChannel::Mic).backlog_drops, 0u);
  std::vector<std::string> warnings;
  for (const auto& record : logs.find("socket backlog full; dropping frames")) {
    warnings.push_back(record.text());
  }
  // A warning is logged only when the drop count reaches a power of two, so 9 drops log at 1, 2, 4
  // and 8.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "socket backlog full; dropping frames channel=System dropped=1",
                          "socket backlog full; dropping frames channel=System dropped=2",
                          "socket backlog full; dropping frames channel=System dropped=4",
                          "socket backlog full; dropping frames channel=System dropped=8"}));
  EXPECT_EQ(received(socket).size(), kOutboundQueueCapacity);
}

TEST_F(AudioFramesTest, AFullQueueKeepsTheHeldBlockFirstAndAClosedOneDiscardsThemAll) {
  for (std::int16_t k = 1; k <= 3; ++k) pump(SourceChannel::Mic, block_of(k));
  testing::FakeSocket& socket = admit();
  for (std::size_t k = 0; k < kOutboundQueueCapacity; ++k) {
    // Fills the queue with empty frames so that the next forwarding attempt is refused.
    EXPECT_TRUE(capture.socket->outbound.try_send(OutboundAudio{}).queued());
  }
  // The refused held block stays at the front, so all three remain in order.
  send_held_audio(*h.session, kHeldAudioPerTick);
  EXPECT_EQ(capture.held_audio.size(), 3u);

  // Releasing the test's receiving end closes the queue. The next `send_held_audio` then discards
  // every held block instead of keeping them.
  socket.ends.outbound.release();
  send_held_audio(*h.session, kHeldAudioPerTick);
  EXPECT_TRUE(capture.held_audio.empty());
  // A closed queue drops later blocks silently, counting nothing.
  pump(SourceChannel::Mic, block_of(4));
  EXPECT_EQ(capture.stage(SourceChannel::Mic).backlog_drops, 0u);
}

// A tick queues both channels' frames, and the held ones it forwards, behind one hold:
// the socket task is woken once per tick, not once per frame.
TEST_F(AudioFramesTest, ATickWakesTheSocketTaskOnce) {
  const auto tick = [&] {
    h.clock.advance_to(capture.capture_tick.due());
    capture.capture_tick.fire(h.clock.now());
    run_capture_tick(*h.session);
  };
  // One tick before admission holds one Mic block and one System block.
  tick();  // two blocks held before the admission
  testing::FakeSocket& socket = admit();
  const runtime::Waker task;
  ASSERT_TRUE(socket.ends.handoff);
  // The task's waker is watched through the shared handoff, so wakes raised during a tick are kept
  // until the tick's `TickHandoff` goes.
  socket.ends.outbound.attach_waker(socket.ends.handoff->watch(task));
  for (const std::size_t frames : {std::size_t{4}, std::size_t{2}}) {
    SCOPED_TRACE(frames);
    tick();
    // The first poll sees the single wake the tick gave; the second finds none. Both frame counts
    // follow this pattern: 2 held + 2 new = 4, then 2 sent directly.
    EXPECT_TRUE(task.poll());
    EXPECT_FALSE(task.poll());
    EXPECT_EQ(received(socket).size(), frames);
  }
  // Outside a tick every frame wakes the task at once.
  pump(SourceChannel::Mic, block_of(1));
  EXPECT_TRUE(task.poll());
  // Detached before `task` leaves scope, because the harness's queue outlives this test body.
  socket.ends.outbound.detach_waker();
}

// Frames are built in buffers the socket task gave back, and in those refused by a full
// queue: a reused buffer carries nothing of the frame it held, and a frame silenced by
// the gate is silent however loud the buffer's last frame was.
TEST_F(AudioFramesTest, AReusedBufferCarriesNothingOfItsLastFrame) {
  testing::FakeSocket& socket = admit();
  testing::release(capture);
  std::vector<std::int16_t> loud(1024);
  for (std::size_t k = 0; k < loud.size(); ++k) loud[k] = static_cast<std::int16_t>(k * 31 + 7);
  pump(SourceChannel::Mic, loud);
  std::vector<OutboundAudio> frames = received(socket);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(first_samples(frames), (std::vector<std::int16_t>{7}));
  // The first 21 bytes are the magic, the version and the session id. They must come out the same
  // in a rebuilt buffer.
  const std::vector<std::uint8_t> header(frames[0].frame.begin(), frames[0].frame.begin() + 21);
  const std::uint8_t* buffer = frames[0].frame.data();
  // Handing the frame's storage back to the handoff makes it the buffer the next frame is built
  // in.
  socket.ends.handoff->give_back(std::move(frames[0].frame));

  capture.privacy.close_gate();
  pump(SourceChannel::System, loud);
  frames = received(socket);
  ASSERT_EQ(frames.size(), 1u);
  // The pointer check proves reuse. The zero-sample check below proves the loud samples of the
  // previous frame were overwritten, not left behind.
  EXPECT_EQ(frames[0].frame.data(), buffer);  // the same buffer, built afresh
  const std::vector<std::uint8_t>& silenced = frames[0].frame;
  ASSERT_EQ(silenced.size(), 2070u);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), silenced.begin()));
  EXPECT_EQ(silenced[21], 1);
  EXPECT_TRUE(std::all_of(silenced.begin() + 22, silenced.end(),
                          [](std::uint8_t byte) { return byte == 0; }));

  // A frame the full queue refused leaves its buffer for the next frame.
  for (std::size_t k = 0; k < kOutboundQueueCapacity; ++k) {
    EXPECT_TRUE(capture.socket->outbound.try_send(OutboundAudio{}).queued());
  }
  pump(SourceChannel::Mic, loud);
  EXPECT_EQ(capture.stage(SourceChannel::Mic).backlog_drops, 1u);
  // The refused frame's buffer went back to the handoff, so `take_buffer` returns it with room for
  // a full 2070-byte frame.
  EXPECT_GE(capture.socket->handoff->take_buffer().capacity(), 2070u);
}

}  // namespace
}  // namespace zarn::host
