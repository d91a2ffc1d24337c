#include "connection/connect/route_cache.hpp"

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/log_capture.hpp"
#include "runtime/async_wait.hpp"
#include "runtime/runtime.hpp"

namespace zarn::host::connect {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A discovery that answers a fixed route and records the hosts it was asked for.
struct FakeDiscovery {
  ConnectRoute answer = ProxyEndpoint{"p", 8080};
  std::vector<std::string> asked;
  DiscoverRoute function() {
    return [this](const std::string& host) {
      asked.push_back(host);
      return answer;
    };
  }
};

TEST(RouteCache, StoredRouteIsUsedForAnyCaseUntil300Seconds) {
  runtime::ManualClock clock;
  RouteCache cache(clock);
  FakeDiscovery discovery;
  EXPECT_EQ(
      format_connect_route(lookup_proxy_route(cache, "API.Example.com", discovery.function())),
      "proxy p:8080");
  EXPECT_EQ(discovery.asked, std::vector<std::string>{"api.example.com"});

  discovery.answer = DirectRoute{};
  clock.advance(seconds(299) + milliseconds(999));
  EXPECT_EQ(
      format_connect_route(lookup_proxy_route(cache, "api.EXAMPLE.com", discovery.function())),
      "proxy p:8080");
  EXPECT_EQ(discovery.asked.size(), 1u);

  clock.advance(milliseconds(1));  // 300 s: discovered again and replaced
  EXPECT_EQ(
      format_connect_route(lookup_proxy_route(cache, "api.example.com", discovery.function())),
      "direct");
  EXPECT_EQ(discovery.asked.size(), 2u);
  clock.advance(seconds(10));
  EXPECT_EQ(cache.find("api.example.com"), std::optional<ConnectRoute>(DirectRoute{}));
}

TEST(RouteCache, HostsAreCachedSeparately) {
  runtime::ManualClock clock;
  RouteCache cache(clock);
  cache.store("A.example", ProxyEndpoint{"a", 1});
  cache.store("b.example", DirectRoute{});
  EXPECT_EQ(cache.find("a.EXAMPLE"), std::optional<ConnectRoute>(ProxyEndpoint{"a", 1}));
  EXPECT_EQ(cache.find("b.example"), std::optional<ConnectRoute>(DirectRoute{}));
  EXPECT_EQ(cache.find("c.example"), std::nullopt);
}

TEST(RouteCache, LoopbackHostsAreNeitherLookedUpNorCached) {
  runtime::ManualClock clock;
  RouteCache cache(clock);
  FakeDiscovery discovery;
  for (const char* host : {"LOCALHOST", "[::1]", "127.8.9.10"}) {
    EXPECT_EQ(format_connect_route(lookup_proxy_route(cache, host, discovery.function())), "direct")
        << host;
    EXPECT_EQ(cache.find(host), std::nullopt) << host;
  }
  EXPECT_TRUE(discovery.asked.empty());
}

TEST(RouteCache, FailedDiscoveryIsDirectAndCached) {
  core::testing::LogCapture log;
  runtime::ManualClock clock;
  RouteCache cache(clock);
  int calls = 0;
  const DiscoverRoute failing = [&](const std::string&) -> ConnectRoute {
    ++calls;
    throw std::runtime_error("job panicked");
  };
  EXPECT_EQ(format_connect_route(lookup_proxy_route(cache, "api.example.com", failing)), "direct");
  EXPECT_EQ(format_connect_route(lookup_proxy_route(cache, "api.example.com", failing)), "direct");
  EXPECT_EQ(calls, 1);
  const auto warnings = log.find("proxy lookup failed; connecting directly");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, core::log::Level::Warn);
  EXPECT_EQ(warnings[0].target, "tavrel_host::connect");
  EXPECT_EQ(warnings[0].text(), "proxy lookup failed; connecting directly error=job panicked");
}

class ResolveProxyRoute : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    runtime::JoinHandle<T> handle = runtime_.spawn(std::move(task));
    auto outcome = handle.join_until(runtime::SteadyClock::now() + std::chrono::seconds(5));
    if (!outcome) throw std::runtime_error("task did not end in time");
    if (!*outcome) throw std::runtime_error(outcome->error().text);
    return std::move(**outcome);
  }

  ConnectRoute resolve(std::string host, DiscoverRoute discover) {
    return run(resolve_proxy_route(runtime_.blocking_pool(), cache_, std::move(host),
                                   std::move(discover)));
  }

  runtime::ManualClock clock_;
  RouteCache cache_{clock_};
  runtime::Runtime runtime_ = std::move(*runtime::Runtime::build(2, "zarn-test-route"));
};

// A discovery shared with its job, which may outlive the test's frame.
struct SharedDiscovery {
  std::shared_ptr<FakeDiscovery> state = std::make_shared<FakeDiscovery>();
  DiscoverRoute function() const {
    return [state = state](const std::string& host) { return state->function()(host); };
  }
};

TEST_F(ResolveProxyRoute, DiscoversOnThePoolAndStoresTheRoute) {
  SharedDiscovery discovery;
  EXPECT_EQ(format_connect_route(resolve("API.Example.com", discovery.function())), "proxy p:8080");
  EXPECT_EQ(discovery.state->asked, std::vector<std::string>{"api.example.com"});
  EXPECT_EQ(cache_.find("api.example.com"), std::optional<ConnectRoute>(ProxyEndpoint{"p", 8080}));
}

TEST_F(ResolveProxyRoute, LoopbackAndCachedRoutesNeedNoDiscovery) {
  SharedDiscovery discovery;
  EXPECT_EQ(format_connect_route(resolve("[::1]", discovery.function())), "direct");
  EXPECT_EQ(cache_.find("[::1]"), std::nullopt);

  cache_.store("api.example.com", ProxyEndpoint{"cached", 3128});
  EXPECT_EQ(format_connect_route(resolve("API.EXAMPLE.com", discovery.function())),
            "proxy cached:3128");
  EXPECT_TRUE(discovery.state->asked.empty());
}

TEST_F(ResolveProxyRoute, FailedDiscoveryJobIsDirectAndStored) {
  core::testing::LogCapture log;
  const DiscoverRoute failing = [](const std::string&) -> ConnectRoute {
    throw std::runtime_error("lookup exploded");
  };
  EXPECT_EQ(format_connect_route(resolve("api.example.com", failing)), "direct");
  EXPECT_EQ(cache_.find("api.example.com"), std::optional<ConnectRoute>(DirectRoute{}));
  const auto warnings = log.find("proxy lookup failed; connecting directly");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, core::log::Level::Warn);
  EXPECT_EQ(warnings[0].target, "tavrel_host::connect");
  ASSERT_EQ(warnings[0].fields.size(), 1u);
  EXPECT_EQ(warnings[0].fields[0].first, "error");
  EXPECT_NE(warnings[0].fields[0].second.find("panicked: lookup exploded"), std::string::npos)
      << warnings[0].fields[0].second;
}

TEST_F(ResolveProxyRoute, AbandonedLookupStoresNothing) {
  auto release = std::make_shared<std::promise<void>>();
  // Held by the job alone: it lets go once the discovery has returned and the job ended.
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> job_holds = held;
  // The lookup's coroutine has ended when with_timeout gives up (the race waits for the
  // cancelled side), so only the job could still store.
  auto finished = run(runtime::with_timeout(
      milliseconds(50),
      resolve_proxy_route(runtime_.blocking_pool(), cache_, "api.example.com",
                          [gate = release->get_future().share(),
                           held = std::move(held)](const std::string&) -> ConnectRoute {
                            gate.wait();
                            return ProxyEndpoint{"late", 1};
                          })));
  EXPECT_FALSE(finished.has_value());

  release->set_value();
  const auto deadline = runtime::SteadyClock::now() + seconds(5);
  while (!job_holds.expired() && runtime::SteadyClock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_TRUE(job_holds.expired()) << "the discovery job did not end";
  EXPECT_EQ(cache_.find("api.example.com"), std::nullopt);
}

}  // namespace
}  // namespace zarn::host::connect
