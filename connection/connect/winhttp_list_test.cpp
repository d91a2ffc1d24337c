/*
 * Table tests for the two WinHTTP list parsers: each case feeds a list to pick_https_proxy or
 * bypass_list_matches and compares the outcome. On failure it prints the list, and the host for
 * bypass cases, so a broken row is named.
 */
#include "connection/connect/winhttp_list.hpp"

#include <gtest/gtest.h>

namespace zarn::host::connect {
namespace {

TEST(PickHttpsProxy, ProxyLists) {
  struct Case {
    const char* list;
    const char* expected;
  };
  // An https entry that fails to parse yields none even when a plain entry follows it, while a
  // plain entry before it is passed over. A host with two colons is bracketed, as in [a:1,b:2]:80.
  const Case cases[] = {
      {"http=a:1;https=b:2", "proxy b:2"},
      {"a:1 b:2", "proxy a:1"},
      {"https=:9;c:3", "none"},  // the https entry ends the search
      {"https=;c:3", "none"},
      {"c:3;https=d:4", "proxy d:4"},
      {"HTTPS=http://D:4/", "proxy d:4"},
      {"proxy.corp", "proxy proxy.corp:80"},
      {"http=a:1;ftp=b:2", "none"},
      {"socks=s:1080\n\tfallback:8080\r\n", "proxy fallback:8080"},
      {"https://x:1 :0 y:2 z:3", "proxy y:2"},  // later plain entries after the first usable
      {"a:1,b:2", "proxy [a:1,b:2]:80"},        // commas do not separate: one host, two ":"
      {"https=[fd00::5]:3128", "proxy [fd00::5]:3128"},
      {"", "none"},
      {" ; ; ", "none"},
  };
  for (const auto& c : cases) {
    const auto picked = pick_https_proxy(c.list);
    // format_connect_route renders the endpoint, so the port default and the lowered host case
    // show in the expected text.
    EXPECT_EQ(picked ? format_connect_route(*picked) : "none", c.expected) << c.list;
  }
}

TEST(BypassList, Matches) {
  struct Case {
    const char* list;
    const char* host;
    bool matches;
  };
  // Patterns match the whole host, ignoring case: 10.* rejects 110.1.2.3. <local> accepts the
  // empty host but rejects any host holding a dot or a colon.
  const Case cases[] = {
      {"<local>", "intranet", true},
      {"<LOCAL>", "Intranet", true},
      {"<local>", "intranet.corp", false},
      {"<local>", "10.0.0.1", false},
      {"<local>", "fd00::5", false},
      {"<local>", "", true},
      {"<other>;intranet", "intranet", true},
      {"<other>", "other", false},
      {"10.*", "10.1.2.3", true},
      {"10.*", "110.1.2.3", false},
      {"*.corp.example", "a.corp.example", true},
      {"*.corp.example", "corp.example", false},
      {"*.CORP.example", "A.corp.EXAMPLE", true},
      {"http://*.corp.example", "a.corp.example", true},
      {"api.example.com", "api.example.com", true},
      {"api.example.com", "api.example.com.evil", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"*", "anything", true},
      {"x; y,\tapi.example.com", "api.example.com", true},
      {"api.example.com:443", "api.example.com", false},  // no port handling
      {"api.?xample.com", "api.example.com", false},      // no "?" wildcard
      {"", "api.example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bypass_list_matches(c.list, c.host), c.matches) << c.list << " / " << c.host;
  }
}

}  // namespace
}  // namespace zarn::host::connect
