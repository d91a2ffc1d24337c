/*
 * Tests the reader and the status parser. Helpers build an upgrade answer padded to an exact size,
 * frames with any first byte and length form, and status objects of an exact size. read() feeds
 * them in pieces the way the self-test does and reports the end state. The cases cover any split,
 * where feeding stops, each limit at and one past its bound, every non-text or misordered frame,
 * the end of the stream, and the parser's acceptance rules.
 */
#include "support/diagnose/daemon_reply.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zarn::host::diagnose {
namespace {

using nlohmann::json;
using State = DaemonReplyReader::State;

// The accept value of the key "dGhlIHNhbXBsZSBub25jZQ==".
const std::string kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// With a size, an X-Pad header makes the whole answer, blank line included, exactly size bytes.
// The pad is size minus the base head, minus the 7 bytes of "X-Pad: ", minus two CRLFs (4). The
// size must exceed the base head.
std::string answer_head(std::size_t size = 0) {
  std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      kAccept + "\r\n";
  if (size > 0) {
    const std::string start = "X-Pad: ";
    head += start + std::string(size - head.size() - start.size() - 4, 'p') + "\r\n";
  }
  return head + "\r\n";
}

// Uses the smallest length form. Under 126 the length fits in the second byte; under 65536 it is
// 126 plus 16 bits; otherwise it is 127 plus 64 bits. A 65537-byte payload takes the 10-byte
// header.
std::string frame(std::uint8_t first_byte, std::string_view payload, bool masked = false) {
  std::string out(1, static_cast<char>(first_byte));
  const std::size_t size = payload.size();
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  if (size < 126) {
    out += static_cast<char>(mask_bit | static_cast<char>(size));
  } else if (size < 65536) {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>(size >> 8);
    out += static_cast<char>(size & 0xFF);
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xFF);
  }
  if (masked) out += std::string(4, '\0');  // a zero key leaves the payload as it is
  return out + std::string(payload);
}

std::string text(std::string_view payload) {
  // 0x81 is FIN set with the text opcode: a whole message in one frame.
  return frame(0x81, payload);
}

// A status object of exactly `size` bytes.
std::string status_of_size(std::size_t size) {
  const std::string start = R"({"type":"status","protocol":3,"pad":")";
  // The opening text is 37 bytes and the closing quote and brace take 2. So status_of_size(65536)
  // pads with 65536 − 37 − 2 = 65497 x's.
  return start + std::string(size - start.size() - 2, 'x') + "\"}";
}

// Feeds the bytes in pieces of `piece` the way the self-test does: the head, then the
// rest. The reader's state at the end of the bytes.
State read(const std::string& bytes, std::size_t piece = 7, std::optional<json>* reply = nullptr) {
  DaemonReplyReader reader(kAccept);
  std::string_view rest = bytes;
  // Mirrors the caller: feed at most piece bytes, drop only what was taken, and stop at a final
  // state. Bytes left over at the head boundary are offered again next round.
  while (!rest.empty() &&
         (reader.state() == State::Upgrading || reader.state() == State::Reading)) {
    rest.remove_prefix(reader.feed(rest.substr(0, piece)));
  }
  if (reply != nullptr) *reply = reader.reply();
  return reader.state();
}

TEST(DaemonReplyReader, ReadsTheStatusInAnySplit) {
  const std::string good = R"({"type":"status","protocol":3,"state":"idle"})";
  // Piece size 1 splits every frame header byte by byte, 3 crosses the head boundary mid-piece,
  // and 4096 sends everything at once. The trailing bytes must not affect the result.
  for (const std::size_t piece : {1u, 3u, 4096u}) {
    std::optional<json> reply;
    EXPECT_EQ(read(answer_head() + text(good) + "trailing", piece, &reply), State::Replied);
    EXPECT_EQ(reply, json::parse(good));
  }
  // 0x01 is a non-final text frame and 0x80 a final continuation; together they must rebuild the
  // same object.
  EXPECT_EQ(read(answer_head() + frame(0x01, good.substr(0, 9)) + frame(0x80, good.substr(9))),
            State::Replied);
}

TEST(DaemonReplyReader, StopsAfterTheUpgradeAnswerAndAtTheOutcome) {
  const std::string head = answer_head();
  DaemonReplyReader reader(kAccept);
  // The first feed stops exactly at the end of the head, even though a frame follows in the same
  // buffer.
  EXPECT_EQ(reader.feed(head + text("{}")), head.size());
  EXPECT_EQ(reader.state(), State::Reading);
  // text("{}") is 4 bytes. The empty object is not the status, so the result is NoReply, and
  // "more" is left untaken.
  EXPECT_EQ(reader.feed(text("{}") + "more"), 4u);
  EXPECT_EQ(reader.state(), State::NoReply);
  EXPECT_EQ(reader.feed(std::string_view("more")), 0u);
}

TEST(DaemonReplyReader, LimitsAndEverythingButOneTextMessage) {
  const std::string good = R"({"type":"status","protocol":3})";
  struct Case {
    const char* name;
    std::string bytes;
    State state;
  };
  // Each limit is tried at its bound and one byte past it. The last case announces 2^63 bytes and
  // must be refused from the header alone. A ping inside a fragmented message fails because a
  // continuation is expected.
  const Case cases[] = {
      {"answer of exactly 8 KiB", answer_head(8192) + text(good), State::Replied},
      {"answer over 8 KiB", answer_head(8193) + text(good), State::NoReply},
      {"message of exactly 64 KiB", answer_head() + text(status_of_size(65536)), State::Replied},
      {"message over 64 KiB", answer_head() + text(status_of_size(65537)), State::NoReply},
      {"fragments over 64 KiB",
       answer_head() + frame(0x01, status_of_size(65537).substr(0, 40000)) +
           frame(0x80, status_of_size(65537).substr(40000)),
       State::NoReply},
      {"refused upgrade", "HTTP/1.1 403 Forbidden\r\n\r\n", State::NoReply},
      {"wrong accept key",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: AAAA\r\n\r\n" +
           text(good),
       State::NoReply},
      {"ping first", answer_head() + frame(0x89, "") + text(good), State::NoReply},
      {"pong first", answer_head() + frame(0x8A, "") + text(good), State::NoReply},
      {"close", answer_head() + frame(0x88, "\x03\xe8"), State::NoReply},
      {"binary", answer_head() + frame(0x82, good), State::NoReply},
      {"continuation first", answer_head() + frame(0x80, good), State::NoReply},
      {"ping inside a fragmented message",
       answer_head() + frame(0x01, good.substr(0, 5)) + frame(0x89, "") +
           frame(0x80, good.substr(5)),
       State::NoReply},
      {"masked server frame", answer_head() + frame(0x81, good, true), State::NoReply},
      {"reserved bits", answer_head() + frame(0xC1, good), State::NoReply},
      {"empty text", answer_head() + text(""), State::NoReply},
      {"announced length beyond any limit",
       answer_head() + std::string("\x81\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10), State::NoReply},
  };
  for (const Case& c : cases) {
    // With pieces of 4096, the 64 KiB messages still span many feeds, which exercises partial
    // payloads.
    EXPECT_EQ(read(c.bytes, 4096), c.state) << c.name;
  }
}

TEST(DaemonReplyReader, TheEndOfTheStreamBeforeTheMessageIsNoReply) {
  for (const std::string& bytes :
       {std::string("HTTP/1.1 101"), answer_head(), answer_head() + text("{}").substr(0, 1)}) {
    DaemonReplyReader reader(kAccept);
    reader.feed(bytes);
    reader.end_of_stream();
    EXPECT_EQ(reader.state(), State::NoReply) << bytes;
    EXPECT_EQ(reader.reply(), std::nullopt);
  }
}

TEST(ParseDaemonStatus, OnlyAnObjectOfTypeStatusAndProtocolThree) {
  // The outer object counts as one level and adds depth − 1 arrays, so nested(64) is exactly at
  // the limit and nested(65) one past it.
  const auto nested = [](std::size_t depth) {
    return R"({"type":"status","protocol":3,"x":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  struct Case {
    std::string text;
    bool accepted;
  };
  // Surrounding whitespace and key order are allowed. A byte-order mark, invalid UTF-8, a second
  // value after the object, and any change to the type or protocol are refused.
  const Case cases[] = {
      {R"({"type":"status","protocol":3})", true},
      {R"( {"protocol":3,"type":"status","extra":[1,{"a":null}]} )", true},
      {nested(64), true},
      {nested(65), false},
      {R"({"type":"status","protocol":3.0})", false},
      {R"({"type":"status","protocol":3e0})", false},
      {R"({"type":"status","protocol":"3"})", false},
      {R"({"type":"status","protocol":-3})", false},
      {R"({"type":"status","protocol":2})", false},
      {R"({"type":"Status","protocol":3})", false},
      {R"({"protocol":3})", false},
      {R"({"type":"status"})", false},
      {R"([{"type":"status","protocol":3}])", false},
      {"\xEF\xBB\xBF{\"type\":\"status\",\"protocol\":3}", false},
      {"{\"type\":\"status\",\"protocol\":3,\"s\":\"\xFF\"}", false},
      {R"({"type":"status","protocol":3} {})", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // The shown text is cut to 60 characters so the deeply nested cases keep failure messages
    // readable.
    EXPECT_EQ(parse_daemon_status(c.text).has_value(), c.accepted) << c.text.substr(0, 60);
  }
}

}  // namespace
}  // namespace zarn::host::diagnose
