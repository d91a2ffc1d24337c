/*
 * Tests RouteCache and lookup_proxy_route with a manual clock. A cached route serves any case of
 * its host until the lifetime ends, and each host is cached separately. Loopback hosts bypass both
 * discovery and the cache. A throwing discovery yields a direct route that is cached and logged
 * once.
 */
#include "host/connect/route_cache.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/log_capture.hpp"

namespace zarn::host::connect {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A discovery that answers a fixed route and records the hosts it was asked for.
struct FakeDiscovery {
  // This route is returned to every query; tests change it to see whether discovery ran again.
  ConnectRoute answer = ProxyEndpoint{"p", 8080};
  std::vector<std::string> asked;
  // The lambda captures this, so the FakeDiscovery must outlive every use of the returned
  // function. Each call records the host exactly as lookup_proxy_route passed it.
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
  // Discovery sees the lower-cased key, not the text as it was given.
  EXPECT_EQ(discovery.asked, std::vector<std::string>{"api.example.com"});

  // The changed answer shows whether the next lookup comes from the cache (still p:8080) or from
  // discovery.
  discovery.answer = DirectRoute{};
  // At 299.999 s the whole-second age is 299, so the entry is still fresh.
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
  // The replacement was stored at 300 s, so 10 s later it is 10 s old and still found.
  clock.advance(seconds(10));
  EXPECT_EQ(cache.find("api.example.com"), std::optional<ConnectRoute>(DirectRoute{}));
}

TEST(RouteCache, HostsAreCachedSeparately) {
  runtime::ManualClock clock;
  RouteCache cache(clock);
  cache.store("A.example", ProxyEndpoint{"a", 1});
  cache.store("b.example", DirectRoute{});
  // find and store are both case-insensitive on the host.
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
  // This discovery throws on every call, so a count of one shows that the second lookup came from
  // the cache.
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
  // The warning text joins the message and the error field as key=value.
  EXPECT_EQ(warnings[0].text(), "proxy lookup failed; connecting directly error=job panicked");
}

}  // namespace
}  // namespace zarn::host::connect
