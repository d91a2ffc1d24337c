/*
 * Tests the dial layer against real loopback sockets. plan_connect_attempts is checked as a pure
 * function; connect_staggered and dial_route run on a two-thread runtime through DialTest::run,
 * which waits up to 10 s for each task. Listener supplies the peers: a port that accepts, a port
 * that refuses, or a zero-backlog queue whose filler connection is meant to make further connects
 * hang. FakeProxy plays an HTTP proxy on its own thread and reports, through promises, the request
 * head it read and whether the client closed. A getaddrinfo override makes lookups of one test
 * host hang, so a dropped dial can be timed against a lookup it cannot interrupt.
 */
#include "connection/connect/dial.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/async_wait.hpp"
#include "runtime/runtime.hpp"

// The name lookups of one host hang for 2 s, as when the DNS server does not answer; the
// others are the C library's.
constexpr std::string_view kHangingLookupHost = "hanging-lookup.zarn.test";

// This definition replaces the C library's getaddrinfo for the whole test binary; dlsym with
// RTLD_NEXT finds the next definition, so every other host resolves as usual.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** results) {
  using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  // A function-local static, so the lookup through dlsym runs once, on the first call.
  static const auto system_lookup = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  // Comparing a const char* with a string_view compares characters, not pointers. The 2 s sleep
  // outlasts the 100 ms timeouts and the 1 s check in ADroppedDialStopsWaitingForTheNameLookup, so
  // a dial that waited for the lookup fails there.
  if (node != nullptr && node == kHangingLookupHost) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return EAI_NONAME;
  }
  return system_lookup(node, service, hints, results);
}

namespace zarn::host::connect {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Port 443 by default, so endpoints built here compare equal with the ones endpoints() builds.
tcp::endpoint at(const char* address, std::uint16_t port = 443) {
  return {asio::ip::make_address(address), port};
}

std::vector<tcp::endpoint> endpoints(std::initializer_list<const char*> addresses) {
  std::vector<tcp::endpoint> result;
  for (const char* address : addresses) result.push_back(at(address));
  return result;
}

TEST(PlanConnectAttempts, OneAddressOfEachFamilyAtMost) {
  struct Case {
    std::vector<tcp::endpoint> resolved;
    std::vector<ConnectAttempt> plan;
  };
  const Case cases[] = {
      {{}, {}},
      {endpoints({"10.0.0.1", "10.0.0.2"}), {{at("10.0.0.1"), 0ms}}},
      {endpoints({"fd00::1", "fd00::2", "fd00::3", "10.0.0.1", "10.0.0.2"}),
       {{at("fd00::1"), 0ms}, {at("10.0.0.1"), 250ms}}},
      {endpoints({"10.0.0.1", "10.0.0.2", "::1"}), {{at("10.0.0.1"), 0ms}, {at("::1"), 250ms}}},
  };
  for (const Case& c : cases) {
    // The streamed input size tells which case failed.
    EXPECT_EQ(plan_connect_attempts(c.resolved), c.plan) << c.resolved.size();
  }
}

// A loopback listener on its own thread's io_context (blocking calls only).
class Listener {
 public:
  // Port 0 lets the kernel pick a free loopback port; address() reads it back from the acceptor.
  explicit Listener(int backlog = asio::socket_base::max_listen_connections)
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    acceptor_.listen(backlog);
  }
  tcp::endpoint address() const { return acceptor_.local_endpoint(); }
  std::uint16_t port() const { return address().port(); }
  tcp::acceptor& acceptor() { return acceptor_; }
  asio::io_context& io() { return io_; }

  // Fills the accept queue so that further connects hang (nothing is ever accepted).
  void fill_backlog() {
    // One filler connection is made; it stays open in fillers_ as long as the Listener lives, so
    // the queue stays occupied.
    for (int i = 0; i < 1; ++i) {
      fillers_.emplace_back(io_);
      fillers_.back().connect(address());
    }
  }

  // The next connection, or none within `limit`.
  std::optional<tcp::socket> accept_within(std::chrono::milliseconds limit) {
    // A non-blocking accept polled every 2 ms lets the wait end at the deadline instead of
    // blocking forever; the accepted socket goes back to blocking mode for the caller.
    acceptor_.non_blocking(true);
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      std::error_code error;
      tcp::socket socket = acceptor_.accept(error);
      if (!error) {
        socket.non_blocking(false);
        return socket;
      }
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<tcp::socket> fillers_;
};

// An address whose port refuses connections.
tcp::endpoint refusing_address() {
  Listener closed;
  return closed.address();  // the listener closes at the end of this scope
}

// True when the peer closed `socket` within `limit` (anything it sent is skipped).
bool closed_by_peer(tcp::socket& socket, std::chrono::milliseconds limit) {
  // Polls without blocking: end of stream, a reset or any other error except would_block count as
  // closed. Data that does arrive is thrown away and the loop reads again at once; would_block
  // waits 2 ms.
  socket.non_blocking(true);
  const auto deadline = Clock::now() + limit;
  char buffer[256];
  while (Clock::now() < deadline) {
    std::error_code error;
    socket.read_some(asio::buffer(buffer), error);
    if (error == asio::error::eof || error == asio::error::connection_reset) return true;
    if (error && error != asio::error::would_block) return true;
    if (error) std::this_thread::sleep_for(2ms);
  }
  return false;
}

// Holds only for IPv4 loopback endpoints, which every Listener here has; it builds the "<address>"
// part of the ConnectFailed texts.
std::string address_text(const tcp::endpoint& address) {
  return "127.0.0.1:" + std::to_string(address.port());
}

class DialTest : public ::testing::Test {
 protected:
  // Throws when the task does not end within 10 s or ends with an error of the runtime's own, so a
  // test sees only the task's value; for the dial calls that value is a DialOutcome, which can
  // still carry a ConnectFailure.
  template <class T>
  T run(asio::awaitable<T> task) {
    runtime::JoinHandle<T> handle = runtime_.spawn(std::move(task));
    auto outcome = handle.join_until(Clock::now() + 10s);
    if (!outcome) throw std::runtime_error("task did not end in time");
    if (!*outcome) throw std::runtime_error(outcome->error().text);
    return std::move(**outcome);
  }

  std::string failure_text(const DialOutcome& outcome) {
    // The "kind: detail" text of a failure, compared verbatim by the tests below.
    return outcome ? "connected" : format_connect_failure(outcome.error());
  }

  // Whether the kernel sends each write at once (TCP_NODELAY) on the dialled socket.
  static bool sends_without_delay(asio::ip::tcp::socket& socket) {
    asio::ip::tcp::no_delay option;
    socket.get_option(option);
    return option.value();
  }

  runtime::Runtime runtime_ = std::move(*runtime::Runtime::build(2, "zarn-test-dial"));
};

TEST_F(DialTest, StaggeredConnectReachesTheListener) {
  Listener listener;
  // A one-address plan with a 1 s limit per attempt.
  DialOutcome outcome = run(connect_staggered({{listener.address(), 0ms}}, 1000ms));
  ASSERT_TRUE(outcome.has_value()) << failure_text(outcome);
  EXPECT_EQ(outcome->remote_endpoint(), listener.address());
}

TEST_F(DialTest, EmptyPlanFailsWithoutAddresses) {
  EXPECT_EQ(failure_text(run(connect_staggered({}, 1000ms))), "dns-failed: no addresses");
}

// The refusal comes at once, so the second attempt, due at 250 ms, must start early; the 150 ms
// bound lies below its due time.
TEST_F(DialTest, RefusedFirstAttemptStartsTheSecondAtOnce) {
  Listener listener;
  const auto start = Clock::now();
  DialOutcome outcome =
      run(connect_staggered({{refusing_address(), 0ms}, {listener.address(), 250ms}}, 1000ms));
  const auto elapsed = Clock::now() - start;
  ASSERT_TRUE(outcome.has_value()) << failure_text(outcome);
  EXPECT_EQ(outcome->remote_endpoint(), listener.address());
  EXPECT_LT(elapsed, 150ms);
}

// The first attempt hangs in the filled queue. The second, due at 100 ms, must not start before
// then (at least 100 ms) and must win long before the first's 1 s limit (under 600 ms).
TEST_F(DialTest, SecondAttemptWaitsForItsDueTimeWhileTheFirstRuns) {
  Listener hanging(0);
  hanging.fill_backlog();
  Listener listener;
  const auto start = Clock::now();
  DialOutcome outcome =
      run(connect_staggered({{hanging.address(), 0ms}, {listener.address(), 100ms}}, 1000ms));
  const auto elapsed = Clock::now() - start;
  ASSERT_TRUE(outcome.has_value()) << failure_text(outcome);
  EXPECT_EQ(outcome->remote_endpoint(), listener.address());
  EXPECT_GE(elapsed, 100ms);
  EXPECT_LT(elapsed, 600ms);
}

// A lone hanging attempt with a 200 ms limit yields ConnectTimeout only after the full 200 ms. In
// both plans below a refusal and a timeout both occur, and the refusal text is the result either
// way.
TEST_F(DialTest, TimeoutDoesNotReplaceARecordedConnectFailure) {
  Listener hanging(0);
  hanging.fill_backlog();
  const tcp::endpoint refused = refusing_address();
  const std::string refused_text =
      "connect-failed: " + address_text(refused) + ": Connection refused";

  const auto start = Clock::now();
  EXPECT_EQ(failure_text(run(connect_staggered({{hanging.address(), 0ms}}, 200ms))),
            "connect-timeout: connect budget exhausted");
  EXPECT_GE(Clock::now() - start, 200ms);

  // Refused first, the second times out: the refusal stands.
  EXPECT_EQ(
      failure_text(run(connect_staggered({{refused, 0ms}, {hanging.address(), 250ms}}, 200ms))),
      refused_text);
  // Timed out first, then refused: the refusal replaces the timeout.
  EXPECT_EQ(
      failure_text(run(connect_staggered({{hanging.address(), 0ms}, {refused, 50ms}}, 200ms))),
      refused_text);
}

// Both attempts are due at 0 ms, so both may connect. The winner is known by its local endpoint,
// which the listener sees as the remote endpoint: the winner's peer must stay open for 50 ms, and
// the loser's peer must see a close within 1 s.
TEST_F(DialTest, LosingConnectionIsClosed) {
  Listener first;
  Listener second;
  DialOutcome outcome =
      run(connect_staggered({{first.address(), 0ms}, {second.address(), 0ms}}, 1000ms));
  ASSERT_TRUE(outcome.has_value()) << failure_text(outcome);
  const tcp::endpoint winner = outcome->local_endpoint();
  for (Listener* listener : {&first, &second}) {
    std::optional<tcp::socket> accepted = listener->accept_within(300ms);
    if (!accepted) continue;  // that attempt was cancelled before it connected
    if (accepted->remote_endpoint() == winner) {
      EXPECT_FALSE(closed_by_peer(*accepted, 50ms));
    } else {
      EXPECT_TRUE(closed_by_peer(*accepted, 1000ms));
    }
  }
}

// Both attempts hang with a 5 s limit; with_timeout drops the dial at 100 ms, so an empty result
// means the timeout fired, and the 1 s bound shows dropping did not wait for the attempts.
TEST_F(DialTest, CancelledConnectEndsAtOnce) {
  Listener hanging(0);
  hanging.fill_backlog();
  const auto start = Clock::now();
  auto finished = run(runtime::with_timeout(
      100ms, connect_staggered({{hanging.address(), 0ms}, {hanging.address(), 20ms}}, 5000ms)));
  EXPECT_FALSE(finished.has_value());
  EXPECT_LT(Clock::now() - start, 1000ms);
}

// The .invalid top-level domain is reserved and never resolves; only the prefix is compared,
// because the resolver's own error text after it varies.
TEST_F(DialTest, DirectRouteConnectsToTheHost) {
  Listener listener;
  DialOutcome outcome = run(dial_route(DirectRoute{}, "127.0.0.1", listener.port()));
  ASSERT_TRUE(outcome.has_value()) << failure_text(outcome);
  EXPECT_EQ(outcome->remote_endpoint(), listener.address());
  EXPECT_TRUE(sends_without_delay(*outcome));

  const std::string unresolved = failure_text(run(dial_route(DirectRoute{}, "api.invalid", 443)));
  EXPECT_TRUE(unresolved.starts_with("dns-failed: api.invalid: ")) << unresolved;
}

// The connect budget and an abort end a dial at once, even in a name lookup that
// cannot be interrupted.
TEST_F(DialTest, ADroppedDialStopsWaitingForTheNameLookup) {
  // Both the host's own lookup (direct) and the proxy's lookup (the proxy name hangs) are tried.
  for (const ConnectRoute& route :
       {ConnectRoute{DirectRoute{}},
        ConnectRoute{ProxyEndpoint{std::string(kHangingLookupHost), 8080}}}) {
    const auto start = Clock::now();
    const std::optional<DialOutcome> dialled =
        run(runtime::with_timeout(100ms, dial_route(route, std::string(kHangingLookupHost), 443)));
    EXPECT_FALSE(dialled.has_value());
    EXPECT_LT(Clock::now() - start, 1s) << "the dial waited for the lookup";
  }
}

// A proxy on a thread: accepts one connection, reads the request head, sends `reply`,
// then closes at once (`close_after_reply`) or waits for the client to close.
class FakeProxy {
 public:
  // The members are declared before thread_, so the listener and both promises exist before the
  // thread starts; the destructor joins, so the thread never outlives them. Each path sets both
  // promises exactly once.
  explicit FakeProxy(std::string reply, bool close_after_reply = false) {
    thread_ = std::thread([this, reply = std::move(reply), close_after_reply] {
      // With no client within 5 s the promises still get values (empty request, not closed), so
      // the getters never block forever.
      std::optional<tcp::socket> socket = listener_.accept_within(5000ms);
      if (!socket) {
        request_.set_value("");
        client_closed_.set_value(false);
        return;
      }
      std::string request;
      char byte = 0;
      std::error_code error;
      // One byte at a time, so nothing after the blank line that ends the head is consumed; a read
      // error also ends the loop.
      while (!request.ends_with("\r\n\r\n") && !error) {
        if (asio::read(*socket, asio::buffer(&byte, 1), error) == 1) request.push_back(byte);
      }
      request_.set_value(request);
      // The whole reply goes out in one write, so any bytes after the head arrive with it;
      // ProxyTunnelKeepsTheBytesAfterTheReply needs dial_route to leave those bytes unread.
      asio::write(*socket, asio::buffer(reply), error);
      if (close_after_reply) {
        socket->close();
        client_closed_.set_value(true);
        return;
      }
      client_closed_.set_value(closed_by_peer(*socket, 3000ms));
    });
  }
  ~FakeProxy() { thread_.join(); }

  ProxyEndpoint endpoint() const { return {"127.0.0.1", listener_.port()}; }
  // Each getter can be called only once: a second get_future on the same promise throws
  // std::future_error.
  std::string request() { return request_.get_future().get(); }
  bool client_closed() { return client_closed_.get_future().get(); }

 private:
  Listener listener_;
  std::promise<std::string> request_;
  std::promise<bool> client_closed_;
  std::thread thread_;
};

TEST_F(DialTest, ProxyTunnelKeepsTheBytesAfterTheReply) {
  const std::string hello = "\x16\x03\x01 server hello";
  FakeProxy proxy("HTTP/1.0 200 Connection established\r\n\r\n" + hello);
  DialOutcome outcome = run(dial_route(proxy.endpoint(), "api.example.com", 443));
  ASSERT_TRUE(outcome.has_value()) << failure_text(outcome);
  // The CONNECT target and the Host header both carry host:port.
  EXPECT_EQ(proxy.request(),
            "CONNECT api.example.com:443 HTTP/1.1\r\nHost: api.example.com:443\r\n"
            "User-Agent: ZarnTavrel/0.5.0\r\n\r\n");
  EXPECT_TRUE(sends_without_delay(*outcome));

  std::string tunneled(hello.size(), '\0');
  std::error_code error;
  // The bytes after the reply's blank line must still be readable from the returned socket,
  // unchanged.
  asio::read(*outcome, asio::buffer(tunneled), error);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(tunneled, hello);
  outcome->close();
  EXPECT_TRUE(proxy.client_closed());
}

TEST_F(DialTest, ProxyRefusalsCloseTheConnection) {
  struct Case {
    std::string reply;
    bool close_after_reply;
    std::string failure;
  };
  // Cases: 407 maps to its own kind; any other status fails with the code; an HTTP/2 status line
  // counts as malformed; 8192 bytes with no blank line exceed the limit; a head cut off by a close
  // is reported as closed. In each case the client must close its end.
  const Case cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false,
       "proxy-auth-required: proxy requires authentication"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", false, "proxy-failed: proxy answered HTTP 403"},
      {"HTTP/2 200 OK\r\n\r\n", false, "proxy-failed: malformed proxy response"},
      {std::string(8192, 'a'), false, "proxy-failed: proxy response exceeds 8 KiB"},
      {"HTTP/1.1 200 OK\r\n", true, "proxy-failed: proxy closed the connection"},
  };
  for (const Case& c : cases) {
    FakeProxy proxy(c.reply, c.close_after_reply);
    EXPECT_EQ(failure_text(run(dial_route(proxy.endpoint(), "api.example.com", 443))), c.failure)
        << c.failure;
    EXPECT_TRUE(proxy.client_closed()) << c.failure;
  }
}

// An empty reply leaves the dial waiting for the head; with_timeout drops it at 200 ms, and
// dropping must close the socket, which the proxy sees within 3 s.
TEST_F(DialTest, AbandonedTunnelClosesTheProxyConnection) {
  FakeProxy silent("");
  auto finished =
      run(runtime::with_timeout(200ms, dial_route(silent.endpoint(), "api.example.com", 443)));
  EXPECT_FALSE(finished.has_value());
  EXPECT_TRUE(silent.client_closed());
}

// The connect to the proxy hangs in the filled queue, so it times out with the same text as a
// direct connect; at a 5 s attempt limit this stays within run's 10 s.
TEST_F(DialTest, ProxyThatDoesNotAnswerIsAConnectTimeout) {
  Listener hanging(0);
  hanging.fill_backlog();
  EXPECT_EQ(failure_text(run(
                dial_route(ProxyEndpoint{"127.0.0.1", hanging.port()}, "api.example.com", 443))),
            "connect-timeout: connect budget exhausted");
}

// Failures to reach the proxy come back as proxy-failed, never as dns-failed or connect-failed; a
// refusal keeps the full ConnectFailed text inside, so the address appears twice.
TEST_F(DialTest, UnreachableProxies) {
  const std::string unresolved =
      failure_text(run(dial_route(ProxyEndpoint{"proxy.invalid", 3128}, "api.example.com", 443)));
  EXPECT_TRUE(unresolved.starts_with("proxy-failed: proxy proxy.invalid did not resolve: "))
      << unresolved;

  const tcp::endpoint refused = refusing_address();
  EXPECT_EQ(failure_text(run(
                dial_route(ProxyEndpoint{"127.0.0.1", refused.port()}, "api.example.com", 443))),
            "proxy-failed: proxy " + address_text(refused) +
                " unreachable: " + address_text(refused) + ": Connection refused");
}

}  // namespace
}  // namespace zarn::host::connect
