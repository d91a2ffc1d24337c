#include "connection/ws/upgrade_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn::host::ws {
namespace {

SocketRequestInput input(std::string token, std::string_view capture) {
  return SocketRequestInput{std::move(token), capture, 2, R"({"rate":16000})"};
}

TEST(SocketUrl, FormedFromTheEndpoint) {
  EXPECT_EQ(socket_url(ServerEndpoint{"api.example.test", {}, false}),
            "wss://api.example.test/ws/transcription");
  EXPECT_EQ(socket_url(ServerEndpoint{"127.0.0.1", 8443, true}),
            "ws://127.0.0.1:8443/ws/transcription");
}

TEST(SocketUrl, ParsesPiecesAndHostHeader) {
  struct Case {
    const char* url;
    bool secure;
    const char* host;
    std::uint16_t port;
    const char* path;
    const char* host_header;
  };
  const std::vector<Case> cases = {
      {"wss://api.example.test/ws/transcription", true, "api.example.test", 443,
       "/ws/transcription", "api.example.test"},
      {"WSS://h:443/x", true, "h", 443, "/x", "h"},
      {"wss://h:8443/x", true, "h", 8443, "/x", "h:8443"},
      {"ws://h", false, "h", 80, "/", "h"},
      {"ws://h?q=1", false, "h", 80, "/?q=1", "h"},
      {"wss://[::1]:9000/p", true, "[::1]", 9000, "/p", "[::1]:9000"},
      {"wss://[::1]/p", true, "[::1]", 443, "/p", "[::1]"},
  };
  for (const auto& c : cases) {
    const auto url = parse_socket_url(c.url);
    ASSERT_TRUE(url) << c.url << ": " << url.error().full();
    EXPECT_EQ(url->secure, c.secure) << c.url;
    EXPECT_EQ(url->host, c.host) << c.url;
    EXPECT_EQ(url->port, c.port) << c.url;
    EXPECT_EQ(url->path, c.path) << c.url;
    EXPECT_EQ(url->host_header(), c.host_header) << c.url;
  }
}

TEST(SocketUrl, RefusesMalformedUrls) {
  struct Case {
    const char* url;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"api.example.test/ws", "URL has no scheme"},  {"https://h/ws", "unsupported URL scheme"},
      {"wss:///ws/transcription", "empty host"},     {"wss://:443/ws", "empty host"},
      {"wss://a b/ws", "invalid host character"},    {"wss://user@h/ws", "invalid host character"},
      {"wss://h\r\nX/ws", "invalid host character"}, {"wss://h:0/ws", "invalid port number"},
      {"wss://h:65536/ws", "invalid port number"},   {"wss://h:/ws", "invalid port number"},
      {"wss://h:44a/ws", "invalid port number"},     {"wss://::1/ws", "invalid host character"},
      {"wss://h/ws#frag", "URL has a fragment"},     {"wss://h/w s", "invalid path character"},
  };
  for (const auto& c : cases) {
    const auto url = parse_socket_url(c.url);
    ASSERT_FALSE(url) << c.url;
    EXPECT_EQ(url.error().full(), c.error) << c.url;
  }
}

TEST(UpgradeRequest, ExactBytesInTheirOrder) {
  auto request = build_socket_request(ServerEndpoint{"api.example.test", {}, false},
                                      input("eyJ.a.b", "cap-1"));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->key.size(), 24u);
  EXPECT_EQ(request->bytes(),
            "GET /ws/transcription HTTP/1.1\r\n"
            "Host: api.example.test\r\n"
            "Connection: Upgrade\r\n"
            "Upgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: " +
                request->key +
                "\r\n"
                "Authorization: Bearer eyJ.a.b\r\n"
                "X-Zarn-Client-Instance: cap-1\r\n"
                "X-Zarn-Protocol: 2\r\n"
                "X-Zarn-Tavrel-Info: {\"rate\":16000}\r\n"
                "\r\n");
}

TEST(UpgradeRequest, EachRequestHasAFreshKey) {
  const ServerEndpoint endpoint{"h", {}, false};
  const auto a = build_socket_request(endpoint, input("t", "c"));
  const auto b = build_socket_request(endpoint, input("t", "c"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->key, b->key);
}

TEST(UpgradeRequest, HeaderValueRules) {
  struct Case {
    std::string token;
    std::string capture;
    const char* error;  // nullptr: built
    const char* authorization;
  };
  const std::vector<Case> cases = {
      {"", "c", nullptr, "Bearer "},
      {"a\tb", "c", nullptr, "Bearer a\tb"},
      {"\xc3\xa9\x80", "c\xff", nullptr, "Bearer \xc3\xa9\x80"},
      {"a\nb", "c", "token is not a valid header value", nullptr},
      {"a\rb", "c", "token is not a valid header value", nullptr},
      {std::string("a\0b", 3), "c", "token is not a valid header value", nullptr},
      {"a\x7f", "c", "token is not a valid header value", nullptr},
      {"t", "c\x7f", "capture handle is not a valid header value", nullptr},
      {"t", "c\r\nX-Evil: 1", "capture handle is not a valid header value", nullptr},
      {"a\nb", "c\x7f", "token is not a valid header value", nullptr},
  };
  for (const auto& c : cases) {
    const auto request =
        build_socket_request(ServerEndpoint{"h", {}, false}, input(c.token, c.capture));
    if (c.error) {
      ASSERT_FALSE(request) << c.error;
      EXPECT_EQ(request.error(), DisconnectReason::socket(c.error));
    } else {
      ASSERT_TRUE(request) << c.authorization;
      EXPECT_EQ(request->headers[5].first, "Authorization");
      EXPECT_EQ(request->headers[5].second, c.authorization);
      EXPECT_EQ(request->headers[6].second, c.capture);
    }
  }
}

TEST(UpgradeRequest, ABadHostIsReportedBeforeTheHeaders) {
  const auto request =
      build_socket_request(ServerEndpoint{"bad host", {}, false}, input("a\nb", "c"));
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error(), DisconnectReason::socket("bad socket url: invalid host character"));
}

TEST(UpgradeRequest, ProtocolNumberInDecimal) {
  auto in = input("t", "c");
  in.protocol = 4294967295u;
  const auto request = build_socket_request(ServerEndpoint{"h", {}, false}, std::move(in));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->headers[7],
            (std::pair<std::string, std::string>{"X-Zarn-Protocol", "4294967295"}));
}

}  // namespace
}  // namespace zarn::host::ws
