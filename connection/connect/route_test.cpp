#include "connection/connect/route.hpp"

#include <gtest/gtest.h>

namespace zarn::host::connect {
namespace {

TEST(ConnectRoute, DisplayTextBracketsIpv6Hosts) {
  EXPECT_EQ(format_connect_route(DirectRoute{}), "direct");
  EXPECT_EQ(format_connect_route(ProxyEndpoint{"10.0.0.5", 8080}), "proxy 10.0.0.5:8080");
  EXPECT_EQ(format_connect_route(ProxyEndpoint{"fd00::5", 3128}), "proxy [fd00::5]:3128");
  EXPECT_EQ(format_connect_route(ProxyEndpoint{"proxy.corp", 65535}), "proxy proxy.corp:65535");
}

TEST(ConnectRoute, LoopbackHosts) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LOCALHOST", true},
      {"[::1]", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"[[::1]]", true},
      {"127.0.0.1", true},
      {"127.8.9.10", true},
      {"[127.0.0.1]", true},
      {"::ffff:127.0.0.1", false},
      {"localhost.example", false},
      {"128.0.0.1", false},
      {"127.0.0", false},
      {"127.0.0.256", false},
      {"127.0.0.01", false},
      {"::2", false},
      {"::", false},
      {"1::1::1", false},
      {"", false},
      {"example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

}  // namespace
}  // namespace zarn::host::connect
