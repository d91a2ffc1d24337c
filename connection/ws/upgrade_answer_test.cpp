/*
 * Tests UpgradeAnswerReader and upgrade_failure_reason on whole answers. read_all feeds a head in
 * one call and then ends the stream, so a head with no outcome turns into "connection closed".
 * switching builds a 101 answer with the three required headers, plus any extra lines, before the
 * empty line. The tests cover every split point, the status and header rules, other statuses, the
 * 16 KiB cap, early stream ends and redaction.
 */
#include "connection/ws/upgrade_answer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn::host::ws {
namespace {

constexpr std::string_view kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// The extra text must end in CR LF itself, since only the closing empty line is added after it.
std::string switching(std::string_view extra = "") {
  return "HTTP/1.1 101 Switching Protocols\r\n"
         "Upgrade: websocket\r\n"
         "Connection: Upgrade\r\n"
         "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n" +
         std::string(extra) + "\r\n";
}

UpgradeOutcome read_all(std::string_view bytes) {
  UpgradeAnswerReader reader{std::string(kAccept)};
  reader.feed(bytes);
  reader.end_of_stream();
  // Dereferencing without a check holds because end_of_stream sets an outcome whenever feed did
  // not.
  return *reader.outcome();
}

TEST(UpgradeAnswer, AcceptsTheHandshakeInAnySplitAndLeavesTheStreamBytes) {
  const std::string head = switching();
  // The bytes after the head stand for the start of the WebSocket stream, which the reader must
  // leave.
  const std::string input = head + "\x82\x05Hello";
  // Split 0 feeds nothing first, and split input.size() feeds everything at once; both ends must
  // give the same result as the splits between.
  for (std::size_t split = 0; split <= input.size(); ++split) {
    UpgradeAnswerReader reader{std::string(kAccept)};
    std::size_t taken = reader.feed(std::string_view(input).substr(0, split));
    // The second feed runs only without an outcome, and the total taken must still equal the
    // head's size.
    if (!reader.outcome()) taken += reader.feed(std::string_view(input).substr(split));
    ASSERT_TRUE(reader.outcome()) << split;
    ASSERT_TRUE(reader.outcome()->has_value()) << split;
    EXPECT_EQ(taken, head.size()) << split;
    const auto& response = **reader.outcome();
    EXPECT_EQ(response.status, 101);
    ASSERT_EQ(response.headers.size(), 3u);
    EXPECT_EQ(response.headers[2],
              (std::pair<std::string, std::string>{"Sec-WebSocket-Accept", std::string(kAccept)}));
  }
}

TEST(UpgradeAnswer, HeaderRulesOfTheHandshake) {
  struct Case {
    std::string head;
    const char* error;  // nullptr: accepted
  };
  const std::string accept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
  // Each case is a whole head, and an expected error names the exact text. Only the first two
  // heads pass. The first has lowercase names, no space after colons, Upgrade second in a
  // Connection list and a tab after the accept value, which trimming removes. The second has no
  // reason phrase.
  const std::vector<Case> cases = {
      {"HTTP/1.1 101 x\r\nupgrade:WebSocket\r\nCONNECTION: keep-alive, Upgrade\r\n"
       "sec-websocket-accept:  s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\t\r\n\r\n",
       nullptr},
      {"HTTP/1.1 101\r\nUpgrade: websocket\r\nConnection: upgrade\r\n" + accept + "\r\n", nullptr},
      {"HTTP/1.1 101 OK\r\nConnection: upgrade\r\n" + accept + "\r\n",
       "upgrade answer without \"Upgrade: websocket\""},
      {"HTTP/1.1 101 OK\r\nUpgrade: h2c\r\nConnection: upgrade\r\n" + accept + "\r\n",
       "upgrade answer without \"Upgrade: websocket\""},
      {"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: close\r\n" + accept + "\r\n",
       "upgrade answer without \"Connection: upgrade\""},
      {"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\n",
       "upgrade answer without Sec-WebSocket-Accept"},
      {"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
       "Sec-WebSocket-Accept: S3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       "upgrade answer with a wrong Sec-WebSocket-Accept"},
      {"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: upgrade\r\n" + accept + accept +
           "\r\n",
       "upgrade answer with a wrong Sec-WebSocket-Accept"},
      {switching("Sec-WebSocket-Extensions: permessage-deflate\r\n"),
       "upgrade answer with an extension that was not offered"},
      {switching("Sec-WebSocket-Protocol: chat\r\n"),
       "upgrade answer with a subprotocol that was not offered"},
      {"HTTP/2 101 OK\r\n\r\n", "malformed upgrade answer: bad status line"},
      {"HTTP/1.1 1010 OK\r\n\r\n", "malformed upgrade answer: bad status line"},
      {"HTTP/1.1 10a OK\r\n\r\n", "malformed upgrade answer: bad status line"},
      {"HTTP/1.1 099 OK\r\n\r\n", "malformed upgrade answer: bad status line"},
      {"HTTP/1.1  101 OK\r\n\r\n", "malformed upgrade answer: bad status line"},
      {"\r\nHTTP/1.1 101 OK\r\n\r\n", "malformed upgrade answer: bad status line"},
      {switching(" folded: line\r\n"), "malformed upgrade answer: bad header line"},
      {switching("No colon\r\n"), "malformed upgrade answer: bad header line"},
      {switching("Bad name: x\r\n"), "malformed upgrade answer: bad header line"},
      {switching(": x\r\n"), "malformed upgrade answer: bad header line"},
      {switching("X: a\x01z\r\n"), "malformed upgrade answer: bad header line"},
      {switching("X: a\nb\r\n"), "malformed upgrade answer: bare CR or LF"},
      {switching("X: a\rb\r\n"), "malformed upgrade answer: bare CR or LF"},
  };
  // None of these failures carries a status: each case either answers 101 or fails before a status
  // is read.
  for (const auto& c : cases) {
    const auto outcome = read_all(c.head);
    if (c.error) {
      ASSERT_FALSE(outcome) << c.head;
      EXPECT_EQ(outcome.error(), (UpgradeFailure{std::nullopt, c.error})) << c.head;
    } else {
      // On an unexpected failure, the message prints its text.
      EXPECT_TRUE(outcome) << c.head << ": " << outcome.error().text;
    }
  }
}

TEST(UpgradeAnswer, OtherStatusesAreRejectedWithTheirStandardPhrase) {
  struct Case {
    const char* status_line;
    std::uint16_t status;
    const char* text;
    DisconnectReason reason;
  };
  // 401 and 403 map to an AuthRejected reason rather than a socket one, with every other field
  // left empty.
  const auto auth = DisconnectReason{DisconnectReason::Kind::AuthRejected, 0, {}, {}, {}};
  const std::vector<Case> cases = {
      {"HTTP/1.1 404 Whatever", 404, "upgrade rejected: HTTP 404 Not Found",
       DisconnectReason::socket("upgrade rejected: HTTP 404 Not Found")},
      {"HTTP/1.1 429 Slow down", 429, "upgrade rejected: HTTP 429 Too Many Requests",
       DisconnectReason::socket("upgrade rejected: HTTP 429 Too Many Requests")},
      {"HTTP/1.0 599", 599, "upgrade rejected: HTTP 599 <unknown status code>",
       DisconnectReason::socket("upgrade rejected: HTTP 599 <unknown status code>")},
      {"HTTP/1.1 200 OK", 200, "upgrade rejected: HTTP 200 OK",
       DisconnectReason::socket("upgrade rejected: HTTP 200 OK")},
      {"HTTP/1.1 401 Unauthorized", 401, "upgrade rejected: HTTP 401 Unauthorized", auth},
      {"HTTP/1.1 403 Forbidden", 403, "upgrade rejected: HTTP 403 Forbidden", auth},
  };
  for (const auto& c : cases) {
    // Headers of a refusal do not matter, even malformed ones.
    const auto outcome = read_all(std::string(c.status_line) + "\r\nbad header\r\n\r\n");
    ASSERT_FALSE(outcome) << c.status_line;
    // The answer's reason phrase is dropped: "Slow down" becomes the standard "Too Many Requests",
    // and 599, sent with no phrase, gets a placeholder.
    EXPECT_EQ(outcome.error(), (UpgradeFailure{c.status, c.text})) << c.status_line;
    EXPECT_EQ(upgrade_failure_reason(outcome.error()), c.reason) << c.status_line;
  }
}

TEST(UpgradeAnswer, HeadIsCappedAtSixteenKibibytes) {
  const std::string start = "HTTP/1.1 404 Not Found\r\nX: ";
  const std::string end = "\r\n\r\n";
  // Exactly the limit, terminator included: read.
  std::string fits =
      start + std::string(UpgradeAnswerReader::kMaxHeadSize - start.size() - end.size(), 'a') + end;
  // The answer is a 404, so a head read in full shows up as a refusal with that status rather than
  // as a size failure.
  EXPECT_EQ(read_all(fits).error().status, 404);

  // One byte more: refused once the limit is passed, without taking that byte.
  std::string over =
      start + std::string(UpgradeAnswerReader::kMaxHeadSize - start.size() - end.size() + 1, 'a') +
      end;
  UpgradeAnswerReader reader{std::string(kAccept)};
  // The over head is 16385 bytes long. The reader takes 16384, still finds no terminator, and
  // fails before taking the next byte.
  EXPECT_EQ(reader.feed(over), UpgradeAnswerReader::kMaxHeadSize);
  ASSERT_TRUE(reader.outcome());
  EXPECT_EQ(
      reader.outcome()->error(),
      (UpgradeFailure{std::nullopt, "malformed upgrade answer: head larger than 16384 bytes"}));
  // With the outcome set, every later byte is left untaken.
  EXPECT_EQ(reader.feed(over), 0u);
}

TEST(UpgradeAnswer, StreamEndingBeforeTheHeadIsAClosedConnection) {
  // Both the empty input and a head that lacks only its final LF end without a terminator.
  for (std::string_view partial : {std::string_view{}, std::string_view("HTTP/1.1 101 OK\r\n\r")}) {
    const auto outcome = read_all(partial);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), (UpgradeFailure{std::nullopt, "connection closed"}));
    EXPECT_EQ(upgrade_failure_reason(outcome.error()),
              DisconnectReason::socket("connection closed"));
  }
}

TEST(UpgradeAnswer, FailureTextsAreRedacted) {
  const UpgradeFailure failure{std::nullopt, "bad eyJhbGciOi.eyJzdWIi.c2lnbmF0dXJl"};
  // Only the token-shaped word is replaced; the text before it stays.
  EXPECT_EQ(upgrade_failure_reason(failure), DisconnectReason::socket("bad [redacted]"));
}

}  // namespace
}  // namespace zarn::host::ws
