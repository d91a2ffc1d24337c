#include "support/diagnose/reachability.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <mutex>
#include <string>
#include <vector>

#include "connection/tls/testing/test_pki.hpp"
#include "connection/tls/testing/tls_test_server.hpp"
#include "runtime/runtime.hpp"
#include "support/diagnose/probe_deadline.hpp"
#include "support/diagnose/testing/loopback_peer.hpp"

namespace zarn::host::diagnose {
namespace {

using namespace std::chrono_literals;
using connect::ConnectRoute;
using testing::LoopbackPeer;
using tls::testing::TestPki;
using tls::testing::TlsTestServer;
using SteadyClock = std::chrono::steady_clock;

const TestPki& pki() {
  static const TestPki made = [] {
    TestPki p = TestPki::make();
    p.trust_root(std::string(::testing::TempDir()) + "tavrel-probe-root-" +
                 std::to_string(::getpid()) + ".pem");
    return p;
  }();
  return made;
}

// A loopback port whose connects hang: its one-place accept queue is full and nothing
// is ever accepted.
class HangingPort {
 public:
  HangingPort() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size);
    ::listen(listener_, 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(filler_, reinterpret_cast<sockaddr*>(&address), size);
  }
  ~HangingPort() {
    ::close(filler_);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

// Holds each connection without a word until the client drops it.
std::unique_ptr<LoopbackPeer> silent_peer() {
  return std::make_unique<LoopbackPeer>(
      [](int connection) { testing::wait_for_close(connection, 10s); });
}

asio::awaitable<ConnectRoute> proxy_route(std::uint16_t port) {
  co_return connect::ProxyEndpoint{"127.0.0.1", port};
}

asio::awaitable<ConnectRoute> direct_after(runtime::Duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  co_return connect::DirectRoute{};
}

class ReachabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)pki();
    // As in the program: the test server's late writes to a probe's closed connection
    // must fail, not raise SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
  }

  ReachabilityEntry probe(std::string host, const ProbeSettings& settings) {
    return runtime_.block_on(probe_host_reachability(runtime_.blocking_pool(), host, settings));
  }

  runtime::Runtime runtime_ = *runtime::Runtime::build(2, "test");
};

TEST_F(ReachabilityTest, DirectProbesEndAtTheirFirstFailingStep) {
  TlsTestServer trusted({.identity = pki().issued});
  TlsTestServer self_signed({.identity = pki().self_signed});
  HangingPort hanging;
  auto silent = silent_peer();
  const std::uint16_t refused = testing::refused_port();
  struct Case {
    const char* host;
    std::uint16_t port;
    std::string tcp_prefix;
    std::string tls_prefix;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"localhost", trusted.port(), "ok", "ok", std::nullopt},
      {"localhost", self_signed.port(), "ok", "error: tls-failed: ", "tls-failed"},
      {"127.0.0.1", refused, "error: connect-failed: 127.0.0.1:" + std::to_string(refused) + ": ",
       "skipped", "connect-failed"},
      {"127.0.0.1", hanging.port(), "error: connect-timeout: connect budget exhausted", "skipped",
       "connect-timeout"},
      {"localhost", silent->port(), "ok", "timeout after 8s", "connect-timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tcp_prefix + " / " + c.tls_prefix);
    const ReachabilityEntry entry = probe(c.host, {.budget = 600ms, .port = c.port});
    EXPECT_EQ(entry.host, c.host);
    EXPECT_EQ(entry.route, "direct");
    EXPECT_TRUE(entry.tcp.starts_with(c.tcp_prefix)) << entry.tcp;
    EXPECT_TRUE(entry.tls.starts_with(c.tls_prefix)) << entry.tls;
    EXPECT_EQ(entry.reason, c.reason);
    EXPECT_LT(entry.ms, 1600u);
    if (c.reason == "connect-timeout") {
      EXPECT_GE(entry.ms, 600u);
    }
  }
}

TEST_F(ReachabilityTest, ProxyRoutesTunnelWithTheExactRequest) {
  struct Case {
    const char* name;
    std::string answer;  // empty: no answer at all
    std::string tcp;
    std::string tls;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
       "error: proxy-auth-required: proxy requires authentication", "skipped",
       "proxy-auth-required"},
      {"403", "HTTP/1.1 403 Forbidden\r\n\r\n", "error: proxy-failed: proxy answered HTTP 403",
       "skipped", "proxy-failed"},
      {"200 then silence", "HTTP/1.1 200 Connection established\r\n\r\n", "ok", "timeout after 8s",
       "connect-timeout"},
      {"no answer", "", "error: connect-timeout: connect budget exhausted", "skipped",
       "connect-timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::string request;
    LoopbackPeer proxy([&](int connection) {
      std::string head = testing::read_head(connection);
      {
        std::lock_guard lock(mutex);
        request = std::move(head);
      }
      testing::send_all(connection, c.answer);
      testing::wait_for_close(connection, 10s);
    });
    const std::uint16_t port = proxy.port();
    const ProbeSettings settings{.budget = 600ms,
                                 .route_lookup = [port](std::string) { return proxy_route(port); }};
    const ReachabilityEntry entry = probe("api.example.test", settings);
    EXPECT_EQ(entry.route, "proxy 127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(entry.tcp, c.tcp);
    EXPECT_EQ(entry.tls, c.tls);
    EXPECT_EQ(entry.reason, c.reason);
    std::lock_guard lock(mutex);
    EXPECT_EQ(request,
              "CONNECT api.example.test:443 HTTP/1.1\r\nHost: api.example.test:443\r\n"
              "User-Agent: ZarnTavrel/0.5.0\r\n\r\n");
  }
}

TEST_F(ReachabilityTest, RouteLookupOverTheBudgetFallsBackToDirectWithNoTimeLeft) {
  HangingPort hanging;
  const ProbeSettings settings{.budget = 300ms,
                               .port = hanging.port(),
                               .route_lookup = [](std::string) { return direct_after(10s); }};
  const ReachabilityEntry entry = probe("127.0.0.1", settings);
  EXPECT_EQ(entry.route, "direct");
  EXPECT_EQ(entry.tcp, "error: connect-timeout: connect budget exhausted");
  EXPECT_EQ(entry.reason, "connect-timeout");
  EXPECT_GE(entry.ms, 300u);
  EXPECT_LT(entry.ms, 1300u);
}

TEST_F(ReachabilityTest, EntriesFollowTheHostListWhateverOrderProbesFinishIn) {
  const std::uint16_t refused = testing::refused_port();
  for (const std::size_t count : {5u, 40u}) {
    SCOPED_TRACE(count);
    std::vector<std::string> hosts;
    for (std::size_t i = 0; i < count; ++i) hosts.push_back("127.0.0." + std::to_string(i + 1));
    // The first host's route comes last.
    ProbeSettings settings{
        .port = refused, .route_lookup = [hosts](std::string host) {
          const auto index =
              static_cast<std::size_t>(std::find(hosts.begin(), hosts.end(), host) - hosts.begin());
          return direct_after(
              std::chrono::milliseconds(10 * static_cast<std::int64_t>(hosts.size() - index)));
        }};
    const auto started = SteadyClock::now();
    const auto entries =
        runtime_.block_on(probe_all_hosts(runtime_.blocking_pool(), hosts, settings));
    ASSERT_EQ(entries.size(), hosts.size());
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(entries[i].host, hosts[i]);
      EXPECT_EQ(entries[i].reason, "connect-failed");
    }
    // Concurrent: about as long as the slowest probe, far below the sum of the delays.
    EXPECT_LT(SteadyClock::now() - started, std::chrono::milliseconds(10 * count + 500));
    EXPECT_GE(entries.front().ms, entries.back().ms);
  }
  EXPECT_TRUE(runtime_.block_on(probe_all_hosts(runtime_.blocking_pool(), {})).empty());
}

TEST(ReachabilityToValue, MembersInByteOrderWithANullReason) {
  const ReachabilityEntry ok{"h.test", "direct", "ok", "ok", std::nullopt, 12};
  EXPECT_EQ(reachability_to_value(ok).dump(),
            R"({"host":"h.test","ms":12,"reason":null,"route":"direct","tcp":"ok","tls":"ok"})");
  const ReachabilityEntry failed{
      "h.test",  "proxy 10.0.0.5:8080", "error: proxy-auth-required: proxy requires authentication",
      "skipped", "proxy-auth-required", 3};
  EXPECT_EQ(reachability_to_value(failed)["reason"], "proxy-auth-required");
}

asio::awaitable<int> at_once() {
  co_return 1;
}

asio::awaitable<int> after_one_turn() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return 2;
}

asio::awaitable<int> after(runtime::Duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  co_return 3;
}

TEST(RunWithin, WithNoTimeLeftTheStepStillRunsOnce) {
  runtime::Runtime runtime = *runtime::Runtime::build(2, "test");
  EXPECT_EQ(runtime.block_on(run_within(0ms, at_once())), 1);
  EXPECT_EQ(runtime.block_on(run_within(0ms, after_one_turn())), 2);
  const auto started = SteadyClock::now();
  EXPECT_EQ(runtime.block_on(run_within(50ms, after(10s))), std::nullopt);
  EXPECT_LT(SteadyClock::now() - started, 2s);
  EXPECT_EQ(runtime.block_on(run_within(2s, after(10ms))), 3);
}

}  // namespace
}  // namespace zarn::host::diagnose
