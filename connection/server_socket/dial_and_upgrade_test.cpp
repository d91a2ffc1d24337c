/*
 * Runs connect_server_socket end to end on a real runtime against loopback, covering the ways it
 * fails short of a server. A request with invalid header values must end before any TCP connect. A
 * closed port must give a Connect failure that names the host and port. An endpoint without a port
 * must dial its scheme's default. Listener is the probe showing whether a connection attempt
 * reached the port.
 */
#include "connection/server_socket/dial_and_upgrade.hpp"

#include <gtest/gtest.h>

#include <string>

#include "runtime/runtime.hpp"

namespace zarn::host::server_socket {
namespace {

// A loopback listener that nobody accepts from: a connection attempt would show as a
// pending connection.
struct Listener {
  asio::io_context context;
  // Port 0 lets the OS pick a free port. Asio's acceptor constructor opens, binds and listens, so
  // a dial would queue in the backlog even though nothing accepts.
  asio::ip::tcp::acceptor acceptor{context, {asio::ip::address_v4::loopback(), 0}};

  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  bool someone_connected() {
    // Non-blocking mode makes accept return at once with an error when the backlog is empty
    // instead of hanging the test.
    acceptor.non_blocking(true);
    asio::ip::tcp::socket socket(context);
    std::error_code error;
    acceptor.accept(socket, error);
    // True means a queued connection existed; accepting it also removes it from the backlog.
    return !error;
  }
};

TEST(ConnectServerSocket, FaultsOfTheRequestEndItBeforeAnyConnection) {
  struct Case {
    std::string token;
    std::string capture;
    std::string text;
  };
  // The last case has both faults and expects the token's message, so the token is checked before
  // the capture handle.
  const Case cases[] = {
      {"a\nb", "c1", "ws-closed: token is not a valid header value"},
      {"a\rb", "c1", "ws-closed: token is not a valid header value"},
      {"t", "c\x7f", "ws-closed: capture handle is not a valid header value"},
      {"a\nb", "c\x7f", "ws-closed: token is not a valid header value"},
  };
  auto runtime = runtime::Runtime::build(2, "test");
  ASSERT_TRUE(runtime);
  Listener listener;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ConnectRequest request;
    // The listener's live port is used so that a dial that wrongly happened would be seen by
    // someone_connected.
    request.endpoint = ServerEndpoint{"127.0.0.1", listener.port(), false};
    request.token = c.token;
    request.capture = c.capture;
    request.host_incarnation = "U";
    SocketOutcome outcome =
        runtime->block_on(connect_server_socket(runtime->blocking_pool(), std::move(request)));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), c.text);
    // Checked after every case; any request that slipped through to the network fails here.
    EXPECT_FALSE(listener.someone_connected());
  }
}

TEST(ConnectServerSocket, RefusedPortIsAConnectFailure) {
  auto runtime = runtime::Runtime::build(2, "test");
  ASSERT_TRUE(runtime);
  std::uint16_t port = 0;
  {
    // Leaving the block destroys the acceptor, so a dial to the remembered port is refused rather
    // than timing out.
    Listener closed;  // bound, then closed: nothing listens there any more
    port = closed.port();
  }
  ConnectRequest request;
  request.endpoint = ServerEndpoint{"127.0.0.1", port, false};
  request.token = "t";
  request.capture = "c1";
  SocketOutcome outcome =
      runtime->block_on(connect_server_socket(runtime->blocking_pool(), std::move(request)));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, DisconnectReason::Kind::Connect);
  EXPECT_EQ(outcome.error().connect_class, "connect-failed");
  // The text names the dialled host and port, followed by the system's error message after the
  // final ": ".
  EXPECT_TRUE(outcome.error().text().starts_with(
      "connect: connect-failed: 127.0.0.1:" + std::to_string(port) + ": "))
      << outcome.error().text();
}

// Nothing listens on loopback's 80 and 443 on the test machines, so the refusal names the
// port that was dialled: the scheme's default when the endpoint names none.
TEST(ConnectServerSocket, AnEndpointWithoutAPortDialsItsSchemesDefault) {
  auto runtime = runtime::Runtime::build(2, "test");
  ASSERT_TRUE(runtime);
  for (const bool insecure : {true, false}) {
    SCOPED_TRACE(insecure ? "ws" : "wss");
    ConnectRequest request;
    // With the port left unset, connect_server_socket must fall back to default_port.
    request.endpoint = ServerEndpoint{"127.0.0.1", std::nullopt, insecure};
    request.token = "t";
    request.capture = "c1";
    SocketOutcome outcome =
        runtime->block_on(connect_server_socket(runtime->blocking_pool(), std::move(request)));
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(
        outcome.error().text().starts_with(insecure ? "connect: connect-failed: 127.0.0.1:80: "
                                                    : "connect: connect-failed: 127.0.0.1:443: "))
        << outcome.error().text();
  }
}

}  // namespace
}  // namespace zarn::host::server_socket
