#include "host/connect/proxy_address.hpp"

#include <gtest/gtest.h>

namespace zarn::host::connect {
namespace {

// An absent result becomes "none", so each table row compares a single string.
std::string shown(const std::optional<ProxyEndpoint>& endpoint) {
  if (!endpoint) return "none";
  return format_connect_route(*endpoint);
}

TEST(ParseHostPort, Forms) {
  struct Case {
    const char* text;
    std::uint16_t default_port;
    const char* expected;
  };
  // Hosts come out lower-cased and trimmed. A port must be 1 to 65535 in decimal, with at most one
  // leading '+'. An empty host, empty brackets, a missing ']', text after ']' other than ':port',
  // a space or a line break refuses the whole text. An unbracketed host with colons is taken whole
  // as IPv6, so its last group is never a port.
  const Case cases[] = {
      {"proxy.corp:3128", 80, "proxy proxy.corp:3128"},
      {"  Proxy.Corp  ", 80, "proxy proxy.corp:80"},
      {"[fd00::5]:3128", 80, "proxy [fd00::5]:3128"},
      {"[FD00::5]", 1080, "proxy [fd00::5]:1080"},
      {"fd00::5", 80, "proxy [fd00::5]:80"},
      {"fd00::5:3128", 80, "proxy [fd00::5:3128]:80"},  // unbracketed: all of it is the host
      {"host:+8080", 80, "proxy host:8080"},
      {"host:65535", 80, "proxy host:65535"},
      {"host:65536", 80, "none"},
      {"host:0", 80, "none"},
      {"host:", 80, "none"},
      {"host:+", 80, "none"},
      {"host:++1", 80, "none"},
      {"host:-1", 80, "none"},
      {"host:8o", 80, "none"},
      {"host:99999999999999999999", 80, "none"},
      {":8080", 80, "none"},
      {"", 80, "none"},
      {"   ", 80, "none"},
      {"[]:80", 80, "none"},
      {"[fd00::5", 80, "none"},
      {"[fd00::5]x", 80, "none"},
      {"[fd00::5]:", 80, "none"},
      {"pro xy:80", 80, "none"},
      {"proxy\r\nX:80", 80, "none"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shown(parse_host_port(c.text, c.default_port)), c.expected) << c.text;
}

// With a default port of 0 the parse still succeeds and the port stays 0, unlike an explicit ":0",
// which is refused.
TEST(ParseHostPort, DefaultPortZeroLeavesThePortOut) {
  const auto parsed = parse_host_port("Example.com", 0);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->host, "example.com");
  EXPECT_EQ(parsed->port, 0);
}

TEST(ParseProxyUrl, SchemesUserInformationAndPaths) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Only http in any case, or no scheme, is accepted. User information up to the last '@' is
  // dropped, and so is anything from a '/', '?' or '#' after the host. The default port 1080
  // applies when no port is given, and the host must be non-empty with a numeric port.
  const Case cases[] = {
      {"proxy.corp:3128", "proxy proxy.corp:3128"},
      {"http://u:p@PROXY.Corp/x", "proxy proxy.corp:1080"},
      {"HTTP://proxy.corp:8080", "proxy proxy.corp:8080"},
      {" http://a@b@proxy:1?q#f ", "proxy proxy:1"},
      {"http://[fd00::5]:3128/", "proxy [fd00::5]:3128"},
      {"proxy.corp#frag", "proxy proxy.corp:1080"},
      {"https://proxy.corp:3128", "none"},
      {"socks5://proxy.corp:1080", "none"},
      {"httpx://proxy.corp", "none"},
      {"://proxy.corp", "none"},
      {"http://", "none"},
      {"http://user@", "none"},
      {"http://user@/path", "none"},
      {"http://:3128", "none"},
      {"http://proxy.corp:http", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(parse_proxy_url(c.text, 1080)), c.expected) << c.text;
}

}  // namespace
}  // namespace zarn::host::connect
