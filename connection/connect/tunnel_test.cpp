#include "connection/connect/tunnel.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>

namespace zarn::host::connect {
namespace {

using State = ProxyReplyReader::State;

// Feeds bytes until the reader has an outcome; returns how many it took.
std::size_t feed_until_outcome(ProxyReplyReader& reader, std::string_view bytes) {
  std::size_t taken = 0;
  while (taken < bytes.size() && reader.state() == State::Reading) reader.feed(bytes[taken++]);
  return taken;
}

TEST(ProxyTunnel, ConnectRequestBytes) {
  EXPECT_EQ(connect_request("api.example.com:443", "0.5.0"),
            "CONNECT api.example.com:443 HTTP/1.1\r\n"
            "Host: api.example.com:443\r\n"
            "User-Agent: ZarnTavrel/0.5.0\r\n\r\n");
  EXPECT_EQ(
      connect_request("[::1]:443", "0.5.0"),
      "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\nUser-Agent: ZarnTavrel/0.5.0\r\n\r\n");
}

TEST(ProxyTunnel, AdmittedReplyLeavesTheTlsBytesUnread) {
  for (const std::string head :
       {"HTTP/1.0 200 Connection established\r\n\r\n", "HTTP/1.1 200 OK\r\nVia: p\r\n\r\n",
        "HTTP/1.1 299 Whatever\r\n\r\n"}) {
    SCOPED_TRACE(head);
    ProxyReplyReader reader;
    const std::string bytes = head + "\x16\x03\x03\x00\x7a";
    EXPECT_EQ(feed_until_outcome(reader, bytes), head.size());
    EXPECT_EQ(reader.state(), State::Admitted);
    EXPECT_EQ(reader.head(), head);
  }
}

TEST(ProxyTunnel, RefusedRepliesAndTheirTexts) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
       "proxy-auth-required: proxy requires authentication"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", "proxy-failed: proxy answered HTTP 403"},
      {"HTTP/1.1 300 Multiple\r\n\r\n", "proxy-failed: proxy answered HTTP 300"},
      {"HTTP/1.1 199 Early\r\n\r\n", "proxy-failed: proxy answered HTTP 199"},
      {"HTTP/2 200\r\n\r\n", "proxy-failed: malformed proxy response"},
      {"HTTP/1 200\r\n\r\n", "proxy-failed: malformed proxy response"},
      {"HTTP/1.1\r\n\r\n", "proxy-failed: malformed proxy response"},
      {"HTTP/1.1 70000 Big\r\n\r\n", "proxy-failed: malformed proxy response"},
      {"HTTP/1.1 -1 Neg\r\n\r\n", "proxy-failed: malformed proxy response"},
      {"HTTP/1.1 2OO OK\r\n\r\n", "proxy-failed: malformed proxy response"},
      {"HTTP/1.1 \xff 200\r\n\r\n", "proxy-failed: malformed proxy response"},
      {"\r\n\r\n", "proxy-failed: malformed proxy response"},
      {"HTTP/1.1 200\r\n", "proxy-failed: proxy closed the connection"},
      {"", "proxy-failed: proxy closed the connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    ProxyReplyReader reader;
    feed_until_outcome(reader, c.bytes);
    if (reader.state() == State::Reading) reader.on_eof();
    ASSERT_EQ(reader.state(), State::Failed);
    EXPECT_EQ(format_connect_failure(reader.failure()), c.text);
  }
}

// What a proxy writes after its status code never reaches a failure's text: a token it
// echoes in its phrase or body cannot show up anywhere.
TEST(ProxyTunnel, RefusalTextsHoldNothingOfThePhraseOrBody) {
  const std::string tokens[] = {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.c2lnbmF0dXJl",
                                "plain-secret-abc123", "pl ain%20secret"};
  for (const std::string& token : tokens) {
    for (const std::string status : {"403", "407", "502"}) {
      SCOPED_TRACE(status + " " + token);
      ProxyReplyReader reader;
      const std::string reply = "HTTP/1.1 " + status + " " + token + "\r\nX-Echo: " + token +
                                "\r\nContent-Length: " + std::to_string(token.size()) + "\r\n\r\n" +
                                token;
      feed_until_outcome(reader, reply);
      ASSERT_EQ(reader.state(), State::Failed);
      const std::string text = format_connect_failure(reader.failure());
      EXPECT_EQ(text.find(token), std::string::npos) << text;
      EXPECT_EQ(text, status == "407" ? "proxy-auth-required: proxy requires authentication"
                                      : "proxy-failed: proxy answered HTTP " + status);
    }
  }
}

TEST(ProxyTunnel, StatusLineForms) {
  struct Case {
    std::string head;
    std::optional<std::uint16_t> status;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", 200},
      {"HTTP/1.0 +204\r\n", 204},
      {"HTTP/1.1\t \t0200\r\n", 200},
      {"HTTP/1.1 200", 200},
      {"HTTP/1.1\xc2\xa0"
       "201 x\n",
       201},  // NO-BREAK SPACE is white space
      {"HTTP/1. 200\r\n", 200},
      {"HTTP/1.1 65535\r\n", 65535},
      {"HTTP/1.1 65536\r\n", std::nullopt},
      {"HTTP/1.1 +\r\n", std::nullopt},
      {" HTTP/1.1 200\r\n", 200},
      {"HTTP/1.1x 200\r\n", 200},
      {"http/1.1 200\r\n", std::nullopt},
      {"HTTP/1.1\n200\r\n", std::nullopt},
      {"HTTP/1.1 200 \xc3(\n", std::nullopt},
      {"HTTP/1.1 200\nrest \xff\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(parse_proxy_status(c.head), c.status);
  }
}

TEST(ProxyTunnel, HeadLimitIs8KiB) {
  const std::string status = "HTTP/1.1 200 OK\r\n";
  const std::string terminator = "\r\n\r\n";
  // Exactly 8192 bytes whose last byte completes the blank line: accepted.
  std::string exact = status + "X-Pad: ";
  exact += std::string(kProxyReplyHeadLimit - exact.size() - terminator.size(), 'a');
  exact += terminator;
  ASSERT_EQ(exact.size(), kProxyReplyHeadLimit);
  ProxyReplyReader accepted;
  EXPECT_EQ(feed_until_outcome(accepted, exact), kProxyReplyHeadLimit);
  EXPECT_EQ(accepted.state(), State::Admitted);

  // 8192 bytes without a blank line: refused at the 8192nd byte, nothing more read.
  const std::string endless = status + std::string(2 * kProxyReplyHeadLimit, 'a');
  ProxyReplyReader refused;
  EXPECT_EQ(feed_until_outcome(refused, endless), kProxyReplyHeadLimit);
  ASSERT_EQ(refused.state(), State::Failed);
  EXPECT_EQ(format_connect_failure(refused.failure()),
            "proxy-failed: proxy response exceeds 8 KiB");
}

TEST(ProxyTunnel, ReadAndWriteErrors) {
  ProxyReplyReader reader;
  feed_until_outcome(reader, "HTTP/1.1 2");
  EXPECT_EQ(reader.on_read_error("connection reset"), State::Failed);
  EXPECT_EQ(format_connect_failure(reader.failure()), "proxy-failed: proxy read: connection reset");
  // An outcome stays once reached.
  EXPECT_EQ(reader.feed('\r'), State::Failed);
  EXPECT_EQ(reader.on_eof(), State::Failed);
  EXPECT_EQ(format_connect_failure(reader.failure()), "proxy-failed: proxy read: connection reset");

  EXPECT_EQ(format_connect_failure(proxy_write_failure("broken pipe")),
            "proxy-failed: proxy write: broken pipe");
}

}  // namespace
}  // namespace zarn::host::connect
