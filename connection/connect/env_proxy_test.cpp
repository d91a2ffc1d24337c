/*
 * Table-driven checks of environment proxy handling: NO_PROXY matching, the route proxy_from_env
 * picks and the one warning it logs for an unusable HTTPS_PROXY, and read_env_pair run against
 * real process variables set through ScopedVariable.
 */
#include "connection/connect/env_proxy.hpp"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core/testing/log_capture.hpp"

namespace zarn::host::connect {
namespace {

constexpr auto kWarning = "HTTPS_PROXY is not an http:// proxy; connecting directly";

// Sets a variable for a scope (a null value leaves it alone) and unsets it on destruction in every
// case; copying is deleted, so only one object unsets each name.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (value != nullptr) ::setenv(name, value, 1);
  }
  ~ScopedVariable() { ::unsetenv(name_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
};

TEST(NoProxy, Matches) {
  struct Case {
    const char* list;
    const char* host;
    bool matches;
  };
  const Case cases[] = {
      {"*", "api.example.com", true},
      {".example.com", "example.com", true},
      {".example.com", "api.example.com", true},
      {".example.com", "badexample.com", false},
      {"*.example.com", "example.com", true},
      {"*.example.com", "a.b.example.com", true},
      {"*.example.com", "badexample.com", false},
      {"*.*.example.com", "api.example.com", true},
      {"example.com", "API.Example.COM", true},
      {"Example.COM", "example.com", true},
      {"example.com:8443", "example.com", true},
      {"example.com", "example.com.evil", false},
      {"example.com", "xexample.com", false},
      {"[fd00::5]:3128", "fd00::5", true},
      {"fd00::5", "[fd00::5]", true},
      {"other.com, example.com", "example.com", true},
      {"other.com\texample.com", "example.com", true},
      {"other.com,,  ,example.com", "example.com", true},
      {"other.com", "example.com", false},
      {"*example.com", "example.com", false},  // only "*." prefixes are wildcards
      {"", "example.com", false},
      {" , ", "example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(no_proxy_matches(c.list, c.host), c.matches) << c.list << " / " << c.host;
  }
}

TEST(ProxyFromEnv, Answers) {
  struct Case {
    std::optional<std::string> https_proxy;
    std::optional<std::string> no_proxy;
    const char* expected;  // "none": not configured
    bool warns;
  };
  // Traced: a bare host:port is taken as is; credentials and a path are dropped, the host is
  // lower-cased and gets port 1080; surrounding blanks are trimmed; other schemes, port 0 and an
  // empty host give Direct with one warning.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "none", false},
      {"proxy.corp:3128", std::nullopt, "proxy proxy.corp:3128", false},
      {"http://u:p@PROXY.Corp/x", std::nullopt, "proxy proxy.corp:1080", false},
      {"  proxy.corp  ", std::nullopt, "proxy proxy.corp:1080", false},
      {"[fd00::5]:3128", std::nullopt, "proxy [fd00::5]:3128", false},
      {"https://proxy.corp:3128", std::nullopt, "direct", true},
      {"socks5://proxy.corp:1080", std::nullopt, "direct", true},
      {"http://proxy.corp:0", std::nullopt, "direct", true},
      // An empty proxy host is no proxy.
      {"http://", std::nullopt, "direct", true},
      {"http://user@", std::nullopt, "direct", true},
      {"   ", std::nullopt, "none", false},
      {std::nullopt, "*", "direct", false},
      {"proxy.corp:3128", ".example.com", "direct", false},
      {"https://bad", "api.example.com", "direct", false},  // NO_PROXY decides first
      {"proxy.corp:3128", "other.com", "proxy proxy.corp:3128", false},
      {std::nullopt, "other.com", "none", false},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so the warning count belongs to that case alone.
    core::testing::LogCapture log;
    const auto answer = proxy_from_env("api.example.com", c.https_proxy, c.no_proxy);
    const std::string label =
        c.https_proxy.value_or("(unset)") + " / " + c.no_proxy.value_or("(unset)");
    EXPECT_EQ(answer ? format_connect_route(*answer) : "none", c.expected) << label;
    const auto warnings = log.find(kWarning);
    // ASSERT, so warnings[0] is never read when nothing was logged.
    ASSERT_EQ(warnings.size(), c.warns ? 1u : 0u) << label;
    if (c.warns) {
      EXPECT_EQ(warnings[0].level, core::log::Level::Warn);
      EXPECT_EQ(warnings[0].target, "tavrel_host::connect");
      EXPECT_TRUE(warnings[0].fields.empty());
    }
  }
}

TEST(ReadEnvPair, FirstSetNameDecides) {
  {
    ScopedVariable upper("HTTPS_PROXY", " a:1 ");
    ScopedVariable lower("https_proxy", "b:2");
    EXPECT_EQ(read_env_pair("HTTPS_PROXY", "https_proxy"), " a:1 ");
  }
  {
    ScopedVariable upper("HTTPS_PROXY", "  ");
    ScopedVariable lower("https_proxy", "b:2");
    EXPECT_EQ(read_env_pair("HTTPS_PROXY", "https_proxy"), std::nullopt);
  }
  {
    ScopedVariable upper("HTTPS_PROXY", "\xff");  // not valid Unicode: as if unset
    ScopedVariable lower("https_proxy", "b:2");
    EXPECT_EQ(read_env_pair("HTTPS_PROXY", "https_proxy"), "b:2");
  }
  {
    // HTTPS_PROXY is unset here only because the earlier blocks' ScopedVariables unset it on exit;
    // an empty value counts as blank, so the answer is none.
    ScopedVariable lower("https_proxy", "");
    EXPECT_EQ(read_env_pair("HTTPS_PROXY", "https_proxy"), std::nullopt);
  }
}

}  // namespace
}  // namespace zarn::host::connect
