#include "connection/ws/frame_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/testing/log_capture.hpp"

namespace zarn::host::ws {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

struct ReadAll {
  std::vector<ServerFrame> frames;
  std::optional<std::string> error;
  std::size_t consumed = 0;
};

// Feeds the pieces in turn, reading each to its end (or to a Close).
ReadAll read_pieces(FrameReader& reader, const std::vector<std::string_view>& pieces,
                    ReadAll all = {}) {
  for (std::string_view piece : pieces) {
    while (true) {
      auto step = reader.read(piece);
      if (!step) {
        all.error = step.error().full();
        return all;
      }
      all.consumed += step->consumed;
      piece.remove_prefix(step->consumed);
      if (step->frame) all.frames.push_back(std::move(*step->frame));
      if (step->consumed == 0 && !step->frame) break;
      if (piece.empty() && !step->frame) break;
    }
  }
  return all;
}

ReadAll read_whole(std::string_view input) {
  FrameReader reader;
  return read_pieces(reader, {input});
}

std::string frame(std::uint8_t first, std::string_view payload) {
  std::string out;
  out += static_cast<char>(first);
  out += static_cast<char>(payload.size());
  out += payload;
  return out;
}

// Ping "Hello", a Text message in two fragments ("Hel", "lo") and, between them, an
// empty Pong, a 256-byte Binary with a 16-bit length, a 64 KiB Binary with a 64-bit
// length, and a Close 1000 "bye". The Hello frames are the protocol's own examples.
std::string multi_frame_input() {
  std::string input = "\x89\x05Hello";
  input += "\x01\x03Hel";
  input += std::string("\x8a\x00", 2);
  input += "\x80\x02lo";
  input += std::string("\x82\x7e\x01\x00", 4) + std::string(256, 'b');
  input += std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10) + std::string(65536, 'c');
  input += frame(0x88, std::string("\x03\xe8", 2) + "bye");
  return input;
}

const std::vector<ServerFrame> kMultiFrames = {
    PingFrame{bytes_of("Hello")},
    DataFrame{Opcode::Text, false, 3},
    PongFrame{},
    DataFrame{Opcode::Continuation, true, 2},
    DataFrame{Opcode::Binary, true, 256},
    DataFrame{Opcode::Binary, true, 65536},
    CloseReceived{CloseFrame{1000, "bye"}},
};

TEST(FrameReader, EverySplitGivesTheSameFrames) {
  const std::string input = multi_frame_input() + "ignored after the close";
  const std::string_view view(input);
  const std::size_t frames_end = input.size() - std::string_view("ignored after the close").size();

  const ReadAll whole = read_whole(view);
  EXPECT_FALSE(whole.error);
  EXPECT_EQ(whole.frames, kMultiFrames);
  EXPECT_EQ(whole.consumed, frames_end);

  // Every split in two, around the short frames and the 64 KiB one's header.
  for (std::size_t split = 0; split <= 320; ++split) {
    FrameReader reader;
    const ReadAll all = read_pieces(reader, {view.substr(0, split), view.substr(split)});
    ASSERT_FALSE(all.error) << split;
    ASSERT_EQ(all.frames, kMultiFrames) << split;
    EXPECT_EQ(all.consumed, frames_end) << split;
  }
  for (std::size_t split = frames_end - 40; split <= input.size(); ++split) {
    FrameReader reader;
    ASSERT_EQ(read_pieces(reader, {view.substr(0, split), view.substr(split)}).frames, kMultiFrames)
        << split;
  }

  // One byte at a time.
  std::vector<std::string_view> singles;
  for (std::size_t i = 0; i < input.size(); ++i) singles.push_back(view.substr(i, 1));
  FrameReader reader;
  const ReadAll bytewise = read_pieces(reader, singles);
  EXPECT_EQ(bytewise.frames, kMultiFrames);
  EXPECT_EQ(bytewise.consumed, frames_end);
}

TEST(FrameReader, OneFramePerStep) {
  FrameReader reader;
  const std::string input =
      "\x89\x01"
      "a"
      "\x89\x01"
      "b";
  auto first = reader.read(input);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->consumed, 3u);
  EXPECT_EQ(first->frame, ServerFrame(PingFrame{bytes_of("a")}));
  auto second = reader.read(std::string_view(input).substr(3));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->frame, ServerFrame(PingFrame{bytes_of("b")}));
}

TEST(FrameReader, CloseFrames) {
  struct Case {
    std::string input;
    CloseReceived close;
  };
  const std::vector<Case> cases = {
      {std::string("\x88\x00", 2), CloseReceived{}},
      {frame(0x88, std::string("\x11\x3a", 2)), CloseReceived{CloseFrame{4410, ""}}},
      {frame(0x88, std::string("\x03\xed", 2) + "caf\xc3\xa9"),
       CloseReceived{CloseFrame{1005, "caf\xc3\xa9"}}},
      {frame(0x88, std::string("\x00\x00", 2) + "x"), CloseReceived{CloseFrame{0, "x"}}},
  };
  for (const auto& c : cases) {
    const ReadAll all = read_whole(c.input);
    ASSERT_FALSE(all.error) << *all.error;
    ASSERT_EQ(all.frames.size(), 1u);
    EXPECT_EQ(all.frames[0], ServerFrame(c.close));
  }
}

TEST(FrameReader, CloseReasonIsLoggedInItsDebugForm) {
  core::testing::LogCapture capture;
  read_whole(frame(0x88, std::string("\x0f\xa0", 2) + "evil\nline"));
  EXPECT_NE(capture.all_text().find("reason=\"evil\\nline\""), std::string::npos)
      << capture.all_text();
}

// The reason as the reader hands it on and logs it: the connection's own token and those
// the capture held before it, whatever their shape, and every JSON Web Token are gone
// before either.
TEST(FrameReader, CloseReasonIsRedactedOfTheCapturesTokensBeforeItIsLoggedOrHandedOn) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.c2lnbmF0dXJl";
  struct Case {
    std::vector<std::string> tokens;
    std::string reason;
    std::string expected;
  };
  const Case cases[] = {
      {{jwt}, "bad token " + jwt, "bad token [redacted]"},
      {{"plain-secret-abc123"}, "bad token plain-secret-abc123!", "bad token [redacted]!"},
      {{"pl ain%20secret"}, "pl ain%20secret pl ain%20secret", "[redacted] [redacted]"},
      {{"fresh-token-2", "old-token-1"}, "old token was old-token-1", "old token was [redacted]"},
      {{"fresh-token-2", "old-token-1"},
       "old-token-1 then fresh-token-2",
       "[redacted] then [redacted]"},
      // Without a token only JSON Web Tokens go.
      {{}, "plain-secret-abc123 " + jwt, "plain-secret-abc123 [redacted]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    core::testing::LogCapture capture;
    FrameReader reader(c.tokens);
    const ReadAll all = read_pieces(reader, {frame(0x88, std::string("\x0f\xa0", 2) + c.reason)});
    ASSERT_FALSE(all.error) << *all.error;
    ASSERT_EQ(all.frames.size(), 1u);
    EXPECT_EQ(all.frames[0], ServerFrame(CloseReceived{CloseFrame{4000, c.expected}}));
    const auto logged = capture.find("close frame received");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].text(), "close frame received code=4000 reason=\"" + c.expected + "\"");
  }
}

TEST(FrameReader, ProtocolViolationsFailTheReaderForGood) {
  struct Case {
    std::string input;
    const char* error;
  };
  const std::string big_control = std::string("\x89\x7e\x00\x7e", 4) + std::string(126, 'x');
  const std::vector<Case> cases = {
      {"\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58",
       "WebSocket protocol error: masked frame from the server"},
      {frame(0xC1, "x"), "WebSocket protocol error: reserved bits set"},
      {frame(0x91, "x"), "WebSocket protocol error: reserved bits set"},
      {frame(0xA1, "x"), "WebSocket protocol error: reserved bits set"},
      {frame(0x83, "x"), "WebSocket protocol error: unknown opcode 3"},
      {frame(0x8B, "x"), "WebSocket protocol error: unknown opcode 11"},
      {frame(0x09, "x"), "WebSocket protocol error: fragmented control frame"},
      {frame(0x08, ""), "WebSocket protocol error: fragmented control frame"},
      {big_control, "WebSocket protocol error: control frame payload larger than 125 bytes"},
      {frame(0x80, "x"),
       "WebSocket protocol error: continuation frame without a message to continue"},
      {frame(0x01, "a") + frame(0x82, "b"),
       "WebSocket protocol error: new message inside a fragmented message"},
      {frame(0x88, "\x03"), "WebSocket protocol error: close frame with a 1-byte payload"},
      {frame(0x88, std::string("\x03\xe8\xff", 3)),
       "WebSocket protocol error: close reason is not valid UTF-8"},
      {std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10),
       "WebSocket protocol error: frame length with the top bit set"},
      {std::string("\x82\x7f\x00\x00\x00\x00\x01\x00\x00\x01", 10),
       "WebSocket frame too large: 16777217 bytes, at most 16777216 accepted"},
      {std::string("\x80\x7f\xff\xff\xff\xff\xff\xff\xff\xff", 10),
       "WebSocket protocol error: frame length with the top bit set"},
  };
  for (const auto& c : cases) {
    FrameReader reader;
    const ReadAll all = read_pieces(reader, {c.input});
    ASSERT_TRUE(all.error) << c.error;
    EXPECT_EQ(*all.error, c.error);
    const auto again = reader.read(std::string_view("\x89\x00", 2));
    ASSERT_FALSE(again) << c.error;
    EXPECT_EQ(again.error().full(), c.error);
  }
}

TEST(FrameReader, LargestDataFrameStreamsThroughWithoutBeingHeld) {
  FrameReader reader;
  const std::string header("\x82\x7f\x00\x00\x00\x00\x01\x00\x00\x00", 10);
  auto step = reader.read(header);
  ASSERT_TRUE(step);
  EXPECT_FALSE(step->frame);
  const std::string chunk(1 << 20, 'z');
  for (int i = 0; i < 15; ++i) {
    step = reader.read(chunk);
    ASSERT_TRUE(step);
    ASSERT_EQ(step->consumed, chunk.size());
    ASSERT_FALSE(step->frame);
  }
  step = reader.read(chunk + "\x89\x00");
  ASSERT_TRUE(step);
  EXPECT_EQ(step->consumed, chunk.size());
  EXPECT_EQ(step->frame,
            ServerFrame(DataFrame{Opcode::Binary, true, FrameReader::kMaxDataFrameLength}));
}

}  // namespace
}  // namespace zarn::host::ws
