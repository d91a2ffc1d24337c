#include "connection/connect/proxy_address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zarn::host::connect {
namespace {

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
      {"B\xC3\xBC"
       "cher.Example:80",
       80,
       "proxy b\xC3\xBC"
       "cher.example:80"},  // only ASCII folds
  };
  for (const auto& c : cases)
    EXPECT_EQ(shown(parse_host_port(c.text, c.default_port)), c.expected) << c.text;
}

// White space, control and format characters are refused wherever they stand in the
// host, bracketed or not, like a blank: none of them can name a proxy, and one written
// back without brackets would be trimmed away.
TEST(ParseHostPort, InvisibleCharactersInTheHostAreRefused) {
  const char* const hosts[] = {
      " ",
      "\xC2\x85",  // NEXT LINE (white space and a C1 control)
      "\xC2\x85\xC2\x85",
      "\xC2\xA0",      // NO-BREAK SPACE
      "\xE2\x80\xA8",  // LINE SEPARATOR
      "\xE3\x80\x80",  // IDEOGRAPHIC SPACE
      "\xC2\x80",      // a C1 control that is no white space
      "\x7F",
      "\xE2\x80\x8B",      // ZERO WIDTH SPACE
      "\xEF\xBB\xBF",      // ZERO WIDTH NO-BREAK SPACE (BOM)
      "\xE2\x80\xAE",      // RIGHT-TO-LEFT OVERRIDE
      "\xC2\xAD",          // SOFT HYPHEN
      "\xF3\xA0\x80\x81",  // LANGUAGE TAG
      "\xFF",              // not UTF-8
      "\xC2",              // cut short
  };
  for (const char* host : hosts) {
    const std::string inner(host);
    for (const std::string& text :
         {"[" + inner + "]", "[" + inner + "]:3128", "[fd00::" + inner + "5]", "a" + inner + "b",
          "a" + inner + "b:3128", "proxy" + inner + ":3128", "fd00::" + inner + "5"}) {
      EXPECT_EQ(shown(parse_host_port(text, 80)), "none") << testing::PrintToString(text);
      EXPECT_EQ(shown(parse_proxy_url("http://" + text, 1080)), "none")
          << testing::PrintToString(text);
    }
  }
}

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
