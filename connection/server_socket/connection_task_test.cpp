/*
 * Exercises run_server_connection over an in-memory pipe in place of a network socket. The fixture
 * builds the three bounded queues (the final reason, the socket events and the outbound items),
 * keeps the session's end of each, and gives the task the other ends along with the shared gate,
 * the privacy-change counter and an optional hand-off. It then spawns the task on a two-thread
 * runtime. Each test calls start() on a fresh pipe, waits for admission, feeds outbound items and
 * server frames, and then checks the client's frames, the offered reason and the logs.
 */
#include "connection/server_socket/connection_task.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "connection/net/testing/pipe_transport.hpp"
#include "core/testing/log_capture.hpp"
#include "runtime/runtime.hpp"

namespace zarn::host::server_socket {
namespace {

using namespace std::chrono_literals;
using net::testing::ClientFrame;
using net::testing::server_close;
using net::testing::server_frame;
using runtime::SteadyClock;
using Frames = std::vector<ClientFrame>;

// Length of every test audio frame; the hand-off test also uses it to tell returned frame buffers
// from smaller ones.
constexpr std::size_t kFrameSize = 2070;

std::vector<std::uint8_t> audio_frame() {
  std::vector<std::uint8_t> frame(kFrameSize);
  // Bytes cycle through 1..251 (i=0 gives 1, i=250 gives 251, i=251 gives 1 again), so no byte is
  // zero and a zeroed frame differs from this one in every byte it clears.
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i % 251 + 1);
  return frame;
}

std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// Stands in for the connector's open step: it fails with the given reason, or else moves the
// pipe's client out. The client sits behind a shared pointer so the lambda holding it stays
// copyable, as std::function requires.
asio::awaitable<std::expected<ws::WsClient, DisconnectReason>> hand_over(
    std::shared_ptr<std::optional<ws::WsClient>> client, std::optional<DisconnectReason> failure) {
  if (failure) co_return std::unexpected(*failure);
  co_return std::move(**client);
}

// Matches both the opcode and the exact payload bytes, so a Pong "other" does not count as Pong
// "zarn-pause".
bool has_frame(const Frames& frames, ws::Opcode opcode, std::string_view payload) {
  for (const ClientFrame& f : frames) {
    if (f.opcode == opcode && f.payload == bytes(payload)) return true;
  }
  return false;
}

bool has_opcode(const Frames& frames, ws::Opcode opcode) {
  for (const ClientFrame& f : frames) {
    if (f.opcode == opcode) return true;
  }
  return false;
}

// One connection task over a pipe, with the session's ends of its queues.
class ConnectionTaskTest : public ::testing::Test {
 protected:
  // The gate starts open, so tests that never touch it expect audio to go out unchanged.
  ConnectionTaskTest() { gate_->begin(false); }

  // Builds new queues on every call, so a looping test can start one task per case after it
  // replaces pipe_. The pipe's client end is moved into the task, which is why each case needs a
  // fresh pipe.
  void start(std::optional<DisconnectReason> open_failure = std::nullopt) {
    auto [final_tx, final_rx] =
        runtime::BoundedQueue<DisconnectReason>::make(kSocketFinalQueueCapacity);
    auto [event_tx, event_rx] = runtime::BoundedQueue<SocketEvent>::make(kSocketEventQueueCapacity);
    auto [out_tx, out_rx] = runtime::BoundedQueue<OutboundItem>::make(kOutboundQueueCapacity);
    final_ = std::move(final_rx);
    events_ = std::move(event_rx);
    outbound_ = std::move(out_tx);
    // Drops the event receiver before the task runs, so its Admitted event finds no session.
    if (drop_events_) events_.release();
    // Fills the event queue to capacity with the fixture's own sender, so the task's Admitted
    // event finds no room until kAdmitLimit passes.
    if (events_full_) {
      for (std::size_t i = 0; i < kSocketEventQueueCapacity; ++i)
        EXPECT_TRUE(event_tx.try_send(SocketAdmitted{}).queued());
    }
    auto client =
        std::make_shared<std::optional<ws::WsClient>>(ws::WsClient(std::move(pipe_.client)));
    ConnectionTask task{"api.example", "cap-1",
                        SocketTaskEnds{std::move(final_tx), std::move(event_tx), std::move(out_rx),
                                       changes_, gate_, handoff_},
                        [client, open_failure] { return hand_over(client, open_failure); }};
    task_ = runtime_.spawn(run_server_connection(std::move(task)));
  }

  // True only if the first event within 2 s is SocketAdmitted; tests send nothing before this
  // returns.
  bool admitted() {
    auto event = events_.recv_until(SteadyClock::now() + 2s);
    return event.item && std::holds_alternative<SocketAdmitted>(*event.item);
  }

  // The changes stamp is compared with the shared counter; a stamp below the counter marks the
  // frame as made before the last privacy change.
  void send_audio(std::uint64_t epoch, std::uint64_t changes = 0) {
    EXPECT_TRUE(outbound_.try_send(OutboundAudio{epoch, audio_frame(), changes}).queued());
  }

  // The returned receiver completes when the server answers the task's "zarn-pause" ping, and it
  // is released if the barrier fails or the task ends first.
  runtime::OneShotReceiver<> send_barrier() {
    auto [reply, on_reply] = runtime::OneShot<>::make();
    EXPECT_TRUE(outbound_.try_send(OutboundBarrier{std::move(reply)}).queued());
    return std::move(on_reply);
  }

  bool wait_frames(const std::function<bool(const Frames&)>& done) {
    return server().wait_for(done);
  }

  // The reason offered by the ended task, if any.
  std::optional<DisconnectReason> final_reason() {
    // Joins first, with a 3 s limit, and only then reads the final queue, so an empty result means
    // the task offered no reason at all rather than one that had not arrived yet.
    auto ended = task_.join_until(SteadyClock::now() + 3s);
    EXPECT_TRUE(ended.has_value()) << "the task did not end";
    auto reason = final_.try_recv();
    return reason.item;
  }

  std::string final_text() {
    auto reason = final_reason();
    return reason ? reason->text() : "<none>";
  }

  net::testing::PipeServer& server() { return pipe_.server; }

  core::testing::LogCapture logs_;
  // Two worker threads let the task run while the test thread blocks in waits and sleeps.
  runtime::Runtime runtime_ = std::move(*runtime::Runtime::build(2, "zarn-test-ws"));
  std::shared_ptr<PauseState> gate_ = std::make_shared<PauseState>();
  std::shared_ptr<std::atomic<std::uint64_t>> changes_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  net::testing::Pipe pipe_ = net::testing::make_pipe();
  std::shared_ptr<OutboundHandoff> handoff_;  // none unless a test shares one
  // Both flags are read only by start(), so a test sets them before calling it.
  bool drop_events_ = false;
  bool events_full_ = false;
  runtime::QueueReceiver<DisconnectReason> final_;
  runtime::QueueReceiver<SocketEvent> events_;
  runtime::QueueSender<OutboundItem> outbound_;
  runtime::JoinHandle<void> task_;
};

TEST_F(ConnectionTaskTest, SendsAudioOnlyAsTheGateAllows) {
  struct Case {
    const char* name;
    bool gate_open;
    std::int64_t epoch_offset;  // the item's epoch against the gate's
    std::uint64_t changes;      // the item's privacy-change stamp; the counter is 1
    enum { Unchanged, Zeroed, Nothing } expect;
  };
  // With the counter at 1, an item is sent as is only when its epoch is the gate's and its stamp
  // is 1. A closed gate zeroes the frame past its first 22 bytes, and a stale epoch or a stamp of
  // 0 drops it.
  const Case cases[] = {
      {"open gate", true, 0, 1, Case::Unchanged},
      {"closed gate", false, 0, 1, Case::Zeroed},
      {"stale epoch, open gate", true, -1, 1, Case::Nothing},
      {"stale epoch, closed gate", false, -1, 1, Case::Nothing},
      {"before the last privacy change", true, 0, 0, Case::Nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pipe for each case, since start() moved the previous client into the last task.
    pipe_ = net::testing::make_pipe();
    *changes_ = 1;
    // Each begin starts a new epoch, so the epochs from earlier cases are stale here.
    gate_->begin(!c.gate_open);
    start();
    ASSERT_TRUE(admitted());
    // Done in signed arithmetic so an offset of -1 gives the epoch before the current one.
    send_audio(static_cast<std::uint64_t>(static_cast<std::int64_t>(gate_->snapshot().epoch) +
                                          c.epoch_offset),
               c.changes);
    // Releasing the only sender ends the outbound queue, which starts the drain that sends Close
    // 1000 "stop".
    outbound_.release();
    ASSERT_TRUE(wait_frames([](const Frames& f) { return has_opcode(f, ws::Opcode::Close); }));
    // The server's reply to the close lets the drain finish before kDrainLimit, giving "closed by
    // host".
    server().send(server_close(ws::CloseFrame{1000, ""}));
    EXPECT_EQ(final_text(), "closed by host");
    const Frames frames = server().frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().close(), (ws::CloseFrame{1000, "stop"}));
    if (c.expect == Case::Nothing) {
      EXPECT_EQ(frames.size(), 1u);
      continue;
    }
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].opcode, ws::Opcode::Binary);
    std::vector<std::uint8_t> expected = audio_frame();
    // Only bytes from index 22 on are cleared; the first 22 are kept.
    if (c.expect == Case::Zeroed) std::fill(expected.begin() + 22, expected.end(), std::uint8_t{0});
    EXPECT_EQ(frames[0].payload, expected);
  }
}

// An open-gate write that waits on the connection when the gate changes makes no further
// progress and ends the socket with PrivacyRevoked, whether the server reads again
// before the send's limit or stays silent until it passes. A write that was zeroed
// (closed gate) and stalls just times out.
TEST_F(ConnectionTaskTest, AGateChangeDuringAPendingOpenGateWriteRevokesThePrivacyAuthority) {
  struct Case {
    const char* name;
    bool open_at_send;
    bool pause;         // the gate closes while the write waits
    bool resume;        // ... and opens again, at a new epoch
    bool server_reads;  // the connection takes bytes again after the change
    const char* reason;
  };
  const Case cases[] = {
      {"pause, server reads again", true, true, false, true, "privacy authority revoked"},
      {"pause, server stays silent", true, true, false, false, "privacy authority revoked"},
      {"pause and resume, server stays silent", true, true, true, false,
       "privacy authority revoked"},
      {"zeroed write, server stays silent", false, false, false, false,
       "ws-closed: socket write timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pipe_ = net::testing::make_pipe();
    gate_->begin(!c.open_at_send);
    // The pipe takes only 10 bytes, so the 2070-byte frame stays partly written and the write
    // keeps waiting.
    server().set_writable(10);
    start();
    ASSERT_TRUE(admitted());
    const auto sent = SteadyClock::now();
    send_audio(gate_->snapshot().epoch);
    // Part of the frame went out; the rest waits for the connection.
    for (int i = 0; i < 400 && server().written().size() < 10; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(server().written().size(), 10u);
    if (c.pause) gate_->begin(true);
    if (c.resume) gate_->begin(false);
    // Removes the limit, so the connection could take the rest; the check below shows nothing more
    // was written.
    if (c.server_reads) server().set_writable(std::nullopt);
    EXPECT_EQ(final_text(), c.reason);
    if (!c.server_reads) {
      // For a silent server, the task waits out the send's 500 ms limit (with 50 ms of slack)
      // before it ends, not earlier.
      EXPECT_GE(SteadyClock::now() - sent, 450ms);  // the send's limit, not sooner
    }
    EXPECT_EQ(server().written().size(), 10u);
    EXPECT_TRUE(server().client_closed());
  }
}

TEST_F(ConnectionTaskTest, AWriteThatCannotFinishIn500msEndsTheSocket) {
  // The pipe takes no bytes at all, so the very first write can only time out.
  server().set_writable(0);
  start();
  ASSERT_TRUE(admitted());
  const auto sent = SteadyClock::now();
  send_audio(gate_->snapshot().epoch);
  EXPECT_EQ(final_text(), "ws-closed: socket write timed out");
  const auto took = SteadyClock::now() - sent;
  EXPECT_GE(took, 450ms);
  // The upper bound shows the timeout comes from the write limit and not from the 1 s drain or the
  // 3 s join.
  EXPECT_LT(took, 1500ms);
  EXPECT_TRUE(server().client_closed());
}

TEST_F(ConnectionTaskTest, ABarrierCompletesOnItsOwnPongOnly) {
  start();
  ASSERT_TRUE(admitted());
  send_audio(gate_->snapshot().epoch);
  auto reply = send_barrier();
  ASSERT_TRUE(
      wait_frames([](const Frames& f) { return has_frame(f, ws::Opcode::Ping, "zarn-pause"); }));
  // The audio queued before the barrier was written before the barrier's ping.
  EXPECT_EQ(server().frames()[0].opcode, ws::Opcode::Binary);  // the audio before it went first
  // An unrelated Pong and a server Ping (which the task answers) both leave the barrier pending.
  server().send(server_frame(ws::Opcode::Pong, "other"));
  server().send(server_frame(ws::Opcode::Ping, "abc"));
  ASSERT_TRUE(wait_frames([](const Frames& f) { return has_frame(f, ws::Opcode::Pong, "abc"); }));
  // try_take does not block, so Pending here means neither of the earlier frames completed the
  // reply.
  EXPECT_EQ(reply.try_take().status, runtime::OneShotStatus::Pending);
  server().send(server_frame(ws::Opcode::Pong, "zarn-pause"));
  EXPECT_EQ(reply.wait_until(SteadyClock::now() + 2s).status, runtime::OneShotStatus::Completed);
  outbound_.release();
  ASSERT_TRUE(wait_frames([](const Frames& f) { return has_opcode(f, ws::Opcode::Close); }));
  server().send(server_close(ws::CloseFrame{1000, ""}));
  EXPECT_EQ(final_text(), "closed by host");
}

std::size_t count_opcode(const Frames& frames, ws::Opcode opcode) {
  return static_cast<std::size_t>(std::count_if(
      frames.begin(), frames.end(), [opcode](const ClientFrame& f) { return f.opcode == opcode; }));
}

// The frames of one hand-off reach the task together; each is still judged by its own
// stamp, a barrier queued among them goes out after the frames before it only, and
// every frame's buffer, sent or dropped, comes back for the session's next frames.
TEST_F(ConnectionTaskTest, EachFrameOfAHandOffIsJudgedByItsOwnStamp) {
  // A shared hand-off; hold() keeps queued items back and release() passes everything held to the
  // task at once.
  handoff_ = std::make_shared<OutboundHandoff>();
  *changes_ = 1;
  start();
  ASSERT_TRUE(admitted());
  const std::uint64_t open_epoch = gate_->snapshot().epoch;
  handoff_->hold();
  // The four audio items and the barrier reach the task in a single hand-off; the barrier's ping
  // must come after only the first three frames.
  send_audio(open_epoch, 1);      // sent as it is
  send_audio(open_epoch, 0);      // before the last privacy change: dropped
  send_audio(open_epoch - 1, 1);  // another epoch: dropped
  auto reply = send_barrier();
  send_audio(open_epoch, 1);  // after the barrier
  handoff_->release();
  ASSERT_TRUE(
      wait_frames([](const Frames& f) { return has_frame(f, ws::Opcode::Ping, "zarn-pause"); }));
  server().send(server_frame(ws::Opcode::Pong, "zarn-pause"));
  EXPECT_EQ(reply.wait_until(SteadyClock::now() + 2s).status, runtime::OneShotStatus::Completed);
  ASSERT_TRUE(
      wait_frames([](const Frames& f) { return count_opcode(f, ws::Opcode::Binary) == 2; }));

  // From here on, the current epoch has a closed gate and the first epoch is stale.
  gate_->begin(true);  // paused: a new epoch, the gate closed
  handoff_->hold();
  send_audio(gate_->snapshot().epoch, 1);  // zeroed after the header
  send_audio(open_epoch, 1);               // the old epoch: dropped
  handoff_->release();
  outbound_.release();
  ASSERT_TRUE(wait_frames([](const Frames& f) { return has_opcode(f, ws::Opcode::Close); }));
  server().send(server_close(ws::CloseFrame{1000, ""}));
  EXPECT_EQ(final_text(), "closed by host");

  const Frames frames = server().frames();
  std::vector<ws::Opcode> opcodes;
  for (const ClientFrame& f : frames) opcodes.push_back(f.opcode);
  // Expected frames: the first frame, the barrier's ping, the frame after the barrier, the zeroed
  // paused frame, then the drain's close.
  EXPECT_EQ(opcodes,
            (std::vector<ws::Opcode>{ws::Opcode::Binary, ws::Opcode::Ping, ws::Opcode::Binary,
                                     ws::Opcode::Binary, ws::Opcode::Close}));
  std::vector<std::uint8_t> zeroed = audio_frame();
  std::fill(zeroed.begin() + 22, zeroed.end(), std::uint8_t{0});
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0].payload, audio_frame());
  EXPECT_EQ(frames[2].payload, audio_frame());
  EXPECT_EQ(frames[3].payload, zeroed);

  std::size_t returned = 0;
  while (handoff_->take_buffer().capacity() >= kFrameSize) ++returned;
  EXPECT_EQ(returned, 6u);
}

// The task reads the server when the read watch saw bytes arrive, not after each send.
TEST_F(ConnectionTaskTest, SendingFramesReadsNothingUnlessTheServerSentSomething) {
  start();
  ASSERT_TRUE(admitted());
  for (std::size_t k = 1; k <= 20; ++k) {
    send_audio(gate_->snapshot().epoch);
    // Waits for each frame before it sends the next, so each send is a separate pass through the
    // task and not one batch.
    ASSERT_TRUE(
        wait_frames([k](const Frames& f) { return count_opcode(f, ws::Opcode::Binary) == k; }));
  }
  // At most the first look, for bytes that may have come with the upgrade.
  EXPECT_LE(server().empty_reads(), 1u);
  // A ping from the server still gets its Pong, so reads happen once bytes arrive.
  server().send(server_frame(ws::Opcode::Ping, "abc"));
  ASSERT_TRUE(wait_frames([](const Frames& f) { return has_frame(f, ws::Opcode::Pong, "abc"); }));
  outbound_.release();
  ASSERT_TRUE(wait_frames([](const Frames& f) { return has_opcode(f, ws::Opcode::Close); }));
  server().send(server_close(ws::CloseFrame{1000, ""}));
  EXPECT_EQ(final_text(), "closed by host");
}

TEST_F(ConnectionTaskTest, AFailedBarrierReleasesItsReplyAndEndsTheSocket) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint8_t>> answer;  // none: the server stays silent
    std::string reason;
  };
  // Each way a barrier can fail maps to a reason: no Pong within the pause limit, a 4409 close
  // from the server, or the stream ending while the barrier waits.
  const Case cases[] = {
      {"silent server", std::nullopt, "ws-closed: pause flush timed out"},
      {"server close", server_close(ws::CloseFrame{4409, "taken"}), "session-conflict"},
      {"stream ended", std::vector<std::uint8_t>{}, "ws-closed: socket ended during pause"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pipe_ = net::testing::make_pipe();
    start();
    ASSERT_TRUE(admitted());
    auto reply = send_barrier();
    ASSERT_TRUE(
        wait_frames([](const Frames& f) { return has_frame(f, ws::Opcode::Ping, "zarn-pause"); }));
    const auto asked = SteadyClock::now();
    // An empty answer means the server ends the stream instead of sending a frame.
    if (c.answer && c.answer->empty()) server().end();
    if (c.answer && !c.answer->empty()) server().send(*c.answer);
    EXPECT_EQ(final_text(), c.reason);
    if (!c.answer) {
      // A silent server ends the socket only after the pause limit, at least 400 ms after the ping
      // was seen.
      EXPECT_GE(SteadyClock::now() - asked, 400ms);
    }
    EXPECT_EQ(reply.try_take().status, runtime::OneShotStatus::Released);
    EXPECT_TRUE(server().client_closed());
  }
}

TEST_F(ConnectionTaskTest, DrainingClosesWithStopWithinOneSecond) {
  struct Case {
    const char* name;
    enum { Close, End, Silent } server;
  };
  for (const Case& c : {Case{"server closes", Case::Close}, Case{"server ends", Case::End},
                        Case{"server silent", Case::Silent}}) {
    SCOPED_TRACE(c.name);
    pipe_ = net::testing::make_pipe();
    start();
    ASSERT_TRUE(admitted());
    // A second sender for the same queue: the queue ends only once both are released, and then the
    // drain has no items left and sends only its close.
    OutboundSender later = outbound_;
    outbound_.release();
    later.release();
    ASSERT_TRUE(wait_frames([](const Frames& f) { return has_opcode(f, ws::Opcode::Close); }));
    const auto closed = SteadyClock::now();
    if (c.server == Case::Close) server().send(server_close(ws::CloseFrame{1000, ""}));
    if (c.server == Case::End) server().end();
    EXPECT_EQ(final_text(), "closed by host");
    // Even with a silent server the task ends inside 1.5 s, because the whole drain is limited to
    // kDrainLimit.
    EXPECT_LT(SteadyClock::now() - closed, 1500ms);
    const Frames frames = server().frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].close(), (ws::CloseFrame{1000, "stop"}));
  }
  // The closing log names the capture and the outcome, quoted.
  const auto closed_logs = logs_.find("socket closed");
  ASSERT_FALSE(closed_logs.empty());
  EXPECT_EQ(closed_logs[0].text(), "socket closed capture=\"cap-1\" outcome=\"closed by host\"");
}

TEST_F(ConnectionTaskTest, AnswersAServerPingWhileStreaming) {
  start();
  ASSERT_TRUE(admitted());
  server().send(server_frame(ws::Opcode::Ping, "abc"));
  // A text frame from the server is ignored and gets no reply, while the Ping is answered.
  server().send(server_frame(ws::Opcode::Text, "ignored"));
  ASSERT_TRUE(wait_frames([](const Frames& f) { return has_frame(f, ws::Opcode::Pong, "abc"); }));
  send_audio(gate_->snapshot().epoch);
  ASSERT_TRUE(wait_frames([](const Frames& f) { return has_opcode(f, ws::Opcode::Binary); }));
  server().end();
  // Ending the stream with no close frame gives its own reason, separate from any close code.
  EXPECT_EQ(final_text(), "ws-closed: connection ended without a close frame");
}

TEST_F(ConnectionTaskTest, TheServersCloseGivesTheReason) {
  struct Case {
    std::optional<ws::CloseFrame> close;  // none with `end`: the stream ends
    bool end;
    std::string reason;
  };
  // Each server close maps to a reason text. Some codes take fixed words, others carry the close
  // text, and text matching the redaction rule is replaced by "[redacted]". A close frame with no
  // code is reported as 1005 with empty text.
  const Case cases[] = {
      {ws::CloseFrame{1000, "done"}, false, "ws-closed 1000"},
      {ws::CloseFrame{4410, "gone"}, false, "ws-closed 4410 evicted"},
      {ws::CloseFrame{4409, ""}, false, "session-conflict"},
      {ws::CloseFrame{1008, "no"}, false, "ws-auth 1008"},
      {ws::CloseFrame{1011, ""}, false, "ws-closed 1011 upstream"},
      {ws::CloseFrame{1001, "bye"}, false, "ws-closed 1001 bye"},
      {ws::CloseFrame{4000, "a eyJa.b.c"}, false, "ws-closed 4000 a [redacted]"},
      {std::nullopt, false, "ws-closed 1005 "},
      {std::nullopt, true, "ws-closed: connection ended without a close frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    pipe_ = net::testing::make_pipe();
    start();
    ASSERT_TRUE(admitted());
    if (c.end) {
      server().end();
    } else {
      server().send(server_close(c.close));
    }
    EXPECT_EQ(final_text(), c.reason);
    if (!c.end) {
      // The echo went out before the connection was dropped.
      const Frames frames = server().frames();
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].opcode, ws::Opcode::Close);
    }
    EXPECT_TRUE(server().client_closed());
  }
}

TEST_F(ConnectionTaskTest, AFailedOpenIsLoggedAndOffered) {
  // The open step fails, so the task never reaches admission and offers this reason directly.
  start(DisconnectReason::socket("upgrade rejected: HTTP 500 Internal Server Error"));
  EXPECT_EQ(final_text(), "ws-closed: upgrade rejected: HTTP 500 Internal Server Error");
  const auto warned = logs_.find("upgrade failed");
  ASSERT_EQ(warned.size(), 1u);
  // The upgrade failure is logged once, with the API host and the full reason.
  EXPECT_EQ(warned[0].text(),
            "upgrade failed host=\"api.example\" outcome=\"ws-closed: upgrade rejected: HTTP 500 "
            "Internal "
            "Server Error\"");
}

TEST_F(ConnectionTaskTest, AnAdmissionNotDeliveredEndsSilently) {
  struct Case {
    const char* name;
    bool receiver_gone;  // else the event queue stays full
  };
  // Admission fails in two ways: the session has already dropped its receiver, or the queue stays
  // full past kAdmitLimit. In both cases the task ends with no reason, no frame and no "socket
  // closed" log.
  for (const Case& c : {Case{"receiver gone", true}, Case{"queue full", false}}) {
    SCOPED_TRACE(c.name);
    pipe_ = net::testing::make_pipe();
    drop_events_ = c.receiver_gone;
    events_full_ = !c.receiver_gone;
    const auto started = SteadyClock::now();
    start();
    EXPECT_EQ(final_reason(), std::nullopt);
    if (!c.receiver_gone) {
      // The full queue makes the task wait out the 500 ms admission limit (with 50 ms of slack)
      // before it gives up.
      EXPECT_GE(SteadyClock::now() - started, 450ms);
    }
    EXPECT_TRUE(server().client_closed());
    EXPECT_TRUE(server().frames().empty());
    EXPECT_TRUE(logs_.find("socket closed").empty());
  }
}

TEST_F(ConnectionTaskTest, AnAbortedTaskOffersNoReason) {
  start();
  ASSERT_TRUE(admitted());
  auto reply = send_barrier();  // the task waits for the Pong
  ASSERT_TRUE(
      wait_frames([](const Frames& f) { return has_frame(f, ws::Opcode::Ping, "zarn-pause"); }));
  // Aborts the task while it waits for the barrier's Pong.
  task_.abort();
  const auto aborted = SteadyClock::now();
  EXPECT_EQ(final_reason(), std::nullopt);
  // Aborting ends the task at once, without the drain or any timeout.
  EXPECT_LT(SteadyClock::now() - aborted, 300ms);
  // The aborted task releases the pending barrier reply instead of leaving it unanswered.
  EXPECT_EQ(reply.wait_until(SteadyClock::now() + 1s).status, runtime::OneShotStatus::Released);
}

}  // namespace
}  // namespace zarn::host::server_socket
