#include "connection/ws/ws_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "connection/net/testing/pipe_transport.hpp"
#include "connection/ws/handshake_key.hpp"
#include "core/testing/log_capture.hpp"
#include "runtime/runtime.hpp"

namespace zarn::host::ws {
namespace {

using namespace std::chrono_literals;
using net::testing::ClientFrame;
using net::testing::make_pipe;
using net::testing::server_close;
using net::testing::server_frame;

std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

ServerEvent next_event(WsClient& client) {
  auto event = client.try_next_event();
  if (!event) throw std::runtime_error(event.error().full());
  if (!*event) throw std::runtime_error("no event");
  return std::move(**event);
}

// True when the bytes that arrived hold no complete frame.
bool needs_more(WsClient& client) {
  auto event = client.try_next_event();
  return event && !*event;
}

TEST(WsClient, AnswersAPingWithAPongOfTheSamePayload) {
  auto [transport, server] = make_pipe();
  WsClient client(std::move(transport));
  server.send(server_frame(Opcode::Ping, "abc"));
  EXPECT_EQ(next_event(client), ServerEvent(PingFrame{bytes("abc")}));
  ASSERT_EQ(client.try_flush(), true);
  const auto frames = server.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].opcode, Opcode::Pong);
  EXPECT_EQ(frames[0].payload, bytes("abc"));
}

TEST(WsClient, EchoesACloseOnceAndThenRefusesData) {
  struct Case {
    const char* name;
    std::optional<CloseFrame> received;
    std::vector<std::uint8_t> echoed;  // the payload of the echo
  };
  const Case cases[] = {
      {"with a code", CloseFrame{1001, "bye"}, {0x03, 0xE9}},
      {"without a body", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [transport, server] = make_pipe();
    WsClient client(std::move(transport));
    server.send(server_close(c.received));
    server.send(server_close(CloseFrame{1000, ""}));  // nothing after a Close is read
    EXPECT_EQ(next_event(client), ServerEvent(CloseReceived{c.received}));
    EXPECT_TRUE(needs_more(client));
    ASSERT_EQ(client.try_flush(), true);
    const auto frames = server.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].opcode, Opcode::Close);
    EXPECT_EQ(frames[0].payload, c.echoed);
    auto refused = client.queue_binary(bytes("late"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), core::ErrorKind::ConnectionClosed);
  }
}

TEST(WsClient, AfterItsOwnCloseSendsNoMoreFramesNorEchoes) {
  auto [transport, server] = make_pipe();
  WsClient client(std::move(transport));
  ASSERT_TRUE(client.queue_close(CloseFrame{1000, "stop"}));
  EXPECT_EQ(client.queue_binary(bytes("x")).error().kind(), core::ErrorKind::ConnectionClosed);
  EXPECT_EQ(client.queue_ping(bytes("x")).error().kind(), core::ErrorKind::ConnectionClosed);
  server.send(server_frame(Opcode::Ping, "p"));
  server.send(server_close(CloseFrame{1000, ""}));
  EXPECT_TRUE(std::holds_alternative<PingFrame>(next_event(client)));
  EXPECT_TRUE(std::holds_alternative<CloseReceived>(next_event(client)));
  ASSERT_EQ(client.try_flush(), true);
  const auto frames = server.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].close(), (CloseFrame{1000, "stop"}));
}

TEST(WsClient, KeepsPartialFramesAcrossCallsAndLosesNoByte) {
  auto [transport, server] = make_pipe();
  // The first bytes came with the upgrade answer: half of a Pong.
  std::vector<std::uint8_t> pong = server_frame(Opcode::Pong, "one");
  std::vector<std::uint8_t> leftover(pong.begin(), pong.begin() + 3);
  WsClient client(std::move(transport), leftover);
  EXPECT_TRUE(needs_more(client));
  server.send(std::span(pong).subspan(3));
  std::vector<std::uint8_t> more = server_frame(Opcode::Binary, std::string(300, 'b'));
  std::vector<std::uint8_t> ping = server_frame(Opcode::Ping, "two");
  more.insert(more.end(), ping.begin(), ping.end());
  server.send(std::span(more).first(more.size() - 1));
  EXPECT_EQ(next_event(client), ServerEvent(PongFrame{bytes("one")}));
  EXPECT_EQ(next_event(client), ServerEvent(DataFrame{Opcode::Binary, true, 300}));
  EXPECT_TRUE(needs_more(client));
  server.send(std::span(more).last(1));
  EXPECT_EQ(next_event(client), ServerEvent(PingFrame{bytes("two")}));
  server.end();
  EXPECT_EQ(next_event(client), ServerEvent(EndOfStream{}));
}

TEST(WsClient, FailsOnAMalformedFrameAndAfterBeingClosed) {
  auto [transport, server] = make_pipe();
  WsClient client(std::move(transport));
  server.send(std::vector<std::uint8_t>{0x82, 0x81, 1, 2, 3, 4, 0});  // a masked server frame
  auto bad = client.try_next_event();
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().full().empty());

  auto [transport2, server2] = make_pipe();
  WsClient closed(std::move(transport2));
  closed.close();
  EXPECT_TRUE(server2.client_closed());
  EXPECT_EQ(closed.try_next_event().error().kind(), core::ErrorKind::ConnectionClosed);
  EXPECT_EQ(closed.queue_binary(bytes("x")).error().kind(), core::ErrorKind::ConnectionClosed);
}

constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";

std::string good_head() {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         expected_accept(kKey) + "\r\n\r\n";
}

TEST(UpgradeWebsocket, ReadsTheAnswerAndHandsOverTheBytesAfterIt) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;  // sent one after the other, a little apart
    bool end = false;
    std::optional<UpgradeFailure> failure;
  };
  const std::string head = good_head();
  const std::string ping(reinterpret_cast<const char*>(server_frame(Opcode::Ping, "hi").data()), 4);
  const std::vector<Case> cases = {
      {"in one read", {head + ping}, false, std::nullopt},
      {"split across reads",
       {head.substr(0, 20), head.substr(20) + ping.substr(0, 3), ping.substr(3)},
       false,
       std::nullopt},
      {"refused",
       {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"},
       false,
       UpgradeFailure{403, {}}},
      {"connection ended",
       {head.substr(0, 30)},
       true,
       UpgradeFailure{std::nullopt, "connection closed"}},
  };
  auto runtime = std::move(*runtime::Runtime::build(2, "zarn-test-ws"));
  const UpgradeRequest request =
      handshake_request(*parse_socket_url("wss://api.example/ws"), std::string(kKey));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [transport, server] = make_pipe();
    auto upgrading = runtime.spawn(upgrade_websocket(std::move(transport), request));
    for (const std::string& chunk : c.chunks) {
      server.send(chunk);
      std::this_thread::sleep_for(10ms);
    }
    if (c.end) server.end();
    auto done = upgrading.join_until(runtime::SteadyClock::now() + 2s);
    ASSERT_TRUE(done && *done);
    std::expected<WsClient, UpgradeFailure>& outcome = **done;
    const std::vector<std::uint8_t> sent = server.written();
    EXPECT_EQ(std::string(sent.begin(), sent.end()), request.bytes());
    if (c.failure) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().status, c.failure->status);
      if (!c.failure->text.empty()) {
        EXPECT_EQ(outcome.error().text, c.failure->text);
      }
      continue;
    }
    ASSERT_TRUE(outcome) << outcome.error().text;
    EXPECT_EQ(next_event(*outcome), ServerEvent(PingFrame{bytes("hi")}));
  }
}

// The request's token, whatever its shape, never comes back in a text of the server's:
// not from a refusal's status phrase, headers or body, nor from a Close reason once the
// socket stands. Neither the outcome nor any log line holds it.
TEST(UpgradeWebsocket, NoTextOfTheServersCarriesTheRequestsToken) {
  struct Answer {
    const char* name;
    std::string (*bytes)(const std::string& token, const std::string& accept);
    std::string outcome;  // the reason's text, or the Close reason after the upgrade
  };
  const Answer answers[] = {
      {"404 with the token as phrase and body",
       [](const std::string& token, const std::string&) {
         return "HTTP/1.1 404 " + token + "\r\nX-Echo: " + token +
                "\r\nContent-Length: " + std::to_string(token.size()) + "\r\n\r\n" + token;
       },
       "ws-closed: upgrade rejected: HTTP 404 Not Found"},
      {"403 with the token as phrase and body",
       [](const std::string& token, const std::string&) {
         return "HTTP/1.1 403 " + token + "\r\n\r\n" + token;
       },
       "ws-auth 1008"},
      {"a Close 4000 echoing the token",
       [](const std::string& token, const std::string& accept) {
         const auto close = server_close(CloseFrame{4000, "bad token: " + token});
         return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                "Upgrade\r\nSec-WebSocket-Accept: " +
                accept + "\r\n\r\n" + std::string(close.begin(), close.end());
       },
       "bad token: [redacted]"},
  };
  const std::string tokens[] = {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.c2lnbmF0dXJl",
                                "plain-secret-abc123", "pl ain%20secret"};
  auto runtime = std::move(*runtime::Runtime::build(2, "zarn-test-ws"));
  for (const std::string& token : tokens) {
    auto request = build_socket_request(ServerEndpoint{"api.example", std::nullopt, false},
                                        SocketRequestInput{token, "cap-1", 2, "{}"});
    ASSERT_TRUE(request);
    for (const Answer& answer : answers) {
      SCOPED_TRACE(std::string(answer.name) + ", token " + token);
      core::testing::LogCapture logs;
      auto [transport, server] = make_pipe();
      auto upgrading = runtime.spawn(upgrade_websocket(std::move(transport), *request));
      server.send(answer.bytes(token, expected_accept(request->key)));
      auto done = upgrading.join_until(runtime::SteadyClock::now() + 2s);
      ASSERT_TRUE(done && *done);
      std::expected<WsClient, UpgradeFailure>& outcome = **done;
      std::string text;
      if (outcome) {
        const ServerEvent event = next_event(*outcome);
        const auto* close = std::get_if<CloseReceived>(&event);
        ASSERT_TRUE(close && close->frame);
        text = close->frame->reason;
      } else {
        text = upgrade_failure_reason(outcome.error()).text();
      }
      EXPECT_EQ(text, answer.outcome);
      EXPECT_EQ(logs.all_text().find(token), std::string::npos) << logs.all_text();
    }
  }
}

}  // namespace
}  // namespace zarn::host::ws
