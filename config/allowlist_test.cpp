/*
 * Tests the API host and origin allowlists and the local port override. The matching tests call
 * api_host_allowed and origin_allowed on fixed pattern lists. The loading tests install a
 * simulated registry through ScopedMachine and set environment variables. They then check the
 * chosen source, the resulting list and the warnings collected by LogCapture.
 */
#include "config/allowlist.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "config/local_port.hpp"
#include "config/origin.hpp"
#include "core/config_text.hpp"
#include "core/testing/log_capture.hpp"
#include "platform/sim/machine.hpp"

namespace zarn::host {
namespace {

TEST(ApiHostAllowed, WildcardAndExactPatterns) {
  const ApiHostAllowlist list{{"*.tavrel.example", "exact.example.org"}, AllowlistSource::Env};
  // This length makes long_label plus ".tavrel.example" 254 bytes, one past the limit; dropping
  // one byte gives exactly 253.
  const std::string long_label(254 - std::string(".tavrel.example").size(), 'a');
  struct Case {
    std::string host;
    bool allowed;
  } cases[] = {
      {"a.tavrel.example", true},
      {"b.c.tavrel.example", true},
      {"A.TAVREL.Example", true},
      {"exact.example.org", true},
      {"EXACT.example.org", true},
      {"tavrel.example", false},
      {".tavrel.example", false},
      {"xtavrel.example", false},
      {"a.tavrel.example:443", false},
      {"a_b.tavrel.example", false},
      {"", false},
      {"sub.exact.example.org", false},
      {long_label + ".tavrel.example", false},           // 254 bytes
      {long_label.substr(1) + ".tavrel.example", true},  // 253 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(api_host_allowed(list, c.host), c.allowed) << c.host;
}

TEST(ApiHostAllowed, UnusableWildcardsNeverMatch) {
  // A wildcard is never compared as an exact name, and one with bad bytes is unusable.
  EXPECT_FALSE(api_host_allowed({{"*."}, AllowlistSource::Env}, "*."));
  // '_' is not a host byte, so the whole wildcard is unusable.
  EXPECT_FALSE(api_host_allowed({{"*.bad_suffix"}, AllowlistSource::Env}, "a.bad_suffix"));
  // The suffix alone does not match; a label and a dot must come before it.
  EXPECT_FALSE(api_host_allowed({{"*.x"}, AllowlistSource::Env}, "x"));
  EXPECT_TRUE(api_host_allowed({{"*.x"}, AllowlistSource::Env}, "a.x"));
  // An empty list refuses every host.
  EXPECT_FALSE(api_host_allowed({{}, AllowlistSource::Env}, "a.x"));
}

TEST(OriginAllowed, PatternsOfEveryKind) {
  // These are the packaged default patterns. The cases show that the scheme, case, port and any
  // trailing slash all decide a match.
  const auto patterns = core::split_trimmed_list(kDefaultOrigins);
  const std::string extension = "chrome-extension://hkdapmfbjoncgleihkdapmfbjoncglei";
  struct Case {
    std::string origin;
    bool allowed;
  } cases[] = {
      {"https://app.tavrel.example", true},
      {"https://APP.tavrel.example", false},
      {"https://app.tavrel.example/", false},
      {"http://app.tavrel.example", false},
      {"http://localhost:5173", true},
      {"http://localhost", true},
      {"http://LOCALHOST:5173", false},
      {"https://localhost:5173", false},
      {"http://localhost:0", false},
      {"http://localhost:", false},
      {"http://localhost:99999", false},
      {"http://127.0.0.1:8080", true},
      {"https://x.preview.tavrel.example", true},
      {"https://x.preview.tavrel.example:443", true},
      {"https://x.preview.tavrel.example:8443", false},
      {"https://preview.tavrel.example", false},
      {"https://.preview.tavrel.example", false},
      {"https://-x.preview.tavrel.example", false},
      {"https://*.preview.tavrel.example", false},
      {"http://x.preview.tavrel.example", false},
      {extension, true},
      {extension + "/", false},
      {"chrome-extension://hkdapmfbjoncgleihkdapmfbjoncglez", false},
      {"chrome-extension://abc", false},
      {"ftp://app.tavrel.example", false},
      {"https://", false},
      {"app.tavrel.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_allowed(patterns, c.origin), c.allowed) << c.origin;
}

TEST(OriginAllowed, OnlyThePackagedWildcardIsInterpreted) {
  // In a pattern that is not packaged, "*." is not treated as a wildcard. A pattern's trailing
  // slash still lets the bare extension origin match.
  const std::vector<std::string> patterns{"https://*.other.example",
                                          "chrome-extension://hkdapmfbjoncgleihkdapmfbjoncglei/"};
  EXPECT_FALSE(origin_allowed(patterns, "https://a.other.example"));
  EXPECT_TRUE(origin_allowed(patterns, "chrome-extension://hkdapmfbjoncgleihkdapmfbjoncglei"));
}

// A simulated machine whose Tavrel key holds the given values (JSON members).
platform::sim::Machine machine_with_values(std::string_view values) {
  // Builds the JSON that parse_machine reads, nesting the given members under the
  // Software\Zarn\Tavrel key of HKLM.
  const std::string text = std::string(R"({"registry":{"HKLM":{"Software\\Zarn\\Tavrel":{)") +
                           std::string(values) + "}}}}";
  auto machine = platform::sim::parse_machine(text);
  EXPECT_TRUE(machine) << (machine ? "" : machine.error().full());
  // On a parse error the test is already marked failed; returning an empty machine lets it
  // continue.
  return machine ? *machine : platform::sim::Machine{};
}

class ConfigLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clearing all three variables gives each test a known starting state.
    for (const char* name :
         {"ZARN_TAVREL_API_HOSTS", "ZARN_TAVREL_ORIGINS", "ZARN_TAVREL_LOCAL_PORT"}) {
      ::unsetenv(name);
    }
  }
  // Clearing again afterwards keeps a test's variables from reaching later tests.
  void TearDown() override { SetUp(); }
};

TEST_F(ConfigLoadTest, ApiHostsFollowTheSourcePrecedence) {
  core::testing::LogCapture log;
  platform::sim::ScopedMachine machine(
      machine_with_values(R"("ApiHosts":{"type":"multi_sz","value":[" Reg.Example ",""]})"));

  auto list = load_api_host_allowlist();
  EXPECT_EQ(list.source, AllowlistSource::Registry);
  EXPECT_EQ(list.hosts, std::vector<std::string>{"reg.example"});

  ::setenv("ZARN_TAVREL_API_HOSTS", "  \t ", 1);  // blank: falls through
  EXPECT_EQ(load_api_host_allowlist().source, AllowlistSource::Registry);

  ::setenv("ZARN_TAVREL_API_HOSTS", "Env.Example, *.Env.Example", 1);
  list = load_api_host_allowlist();
  EXPECT_EQ(list.source, AllowlistSource::Env);
  EXPECT_EQ(list.hosts, (std::vector<std::string>{"env.example", "*.env.example"}));

  ::setenv("ZARN_TAVREL_API_HOSTS", ",,", 1);  // present but empty: refuses every host
  list = load_api_host_allowlist();
  EXPECT_EQ(list.source, AllowlistSource::Env);
  EXPECT_TRUE(list.hosts.empty());
  // None of these loads logs anything.
  EXPECT_TRUE(log.records().empty());
}

TEST_F(ConfigLoadTest, UnreadableApiHostsValueWarnsAndUsesTheDefault) {
  struct Case {
    const char* values;
    bool warns;
  } cases[] = {
      {R"("Other":{"type":"sz","value":"x"})", true},               // key present, value missing
      {R"("ApiHosts":{"type":"sz","value":"a.example"})", true},    // wrong type
      {R"("ApiHosts":{"type":"multi_sz","value":["  "]})", false},  // no entries: silent
  };
  for (const auto& c : cases) {
    core::testing::LogCapture log;
    platform::sim::ScopedMachine machine(machine_with_values(c.values));
    const auto list = load_api_host_allowlist();
    EXPECT_EQ(list.source, AllowlistSource::Default) << c.values;
    EXPECT_EQ(list.hosts, core::split_lowercase_list(kDefaultApiHosts));
    const auto warnings =
        log.find("ApiHosts registry value unreadable; using the default allowlist");
    ASSERT_EQ(warnings.size(), c.warns ? 1u : 0u) << c.values;
    if (c.warns) {
      EXPECT_EQ(warnings[0].level, core::log::Level::Warn);
    }
  }
  // The wrong type reports the bad-file-type error.
  core::testing::LogCapture log;
  platform::sim::ScopedMachine machine(
      machine_with_values(R"("ApiHosts":{"type":"dword","value":1})"));
  load_api_host_allowlist();
  EXPECT_NE(log.all_text().find("(os error 222)"), std::string::npos) << log.all_text();
}

TEST_F(ConfigLoadTest, MissingKeyIsSilent) {
  core::testing::LogCapture log;
  // An empty machine has no Tavrel key, so both loaders fall back without logging.
  platform::sim::ScopedMachine machine(platform::sim::Machine{});
  EXPECT_EQ(load_api_host_allowlist().source, AllowlistSource::Default);
  EXPECT_EQ(load_allowed_origins().source, AllowlistSource::Default);
  EXPECT_TRUE(log.records().empty());
}

TEST_F(ConfigLoadTest, OriginsFollowTheSourcePrecedenceWithWarnings) {
  core::testing::LogCapture log;
  platform::sim::ScopedMachine machine(machine_with_values(
      R"("Origins":{"type":"multi_sz","value":[" https://Reg.example ","https://a, https://b"]})"));
  auto origins = load_allowed_origins();
  EXPECT_EQ(origins.source, AllowlistSource::Registry);
  // Registry origins are trimmed but keep their case, and they are not split on commas.
  EXPECT_EQ(origins.patterns,
            (std::vector<std::string>{"https://Reg.example", "https://a, https://b"}));

  ::setenv("ZARN_TAVREL_ORIGINS", "", 1);
  origins = load_allowed_origins();
  EXPECT_EQ(origins.source, AllowlistSource::Registry);
  // An empty variable is reported once and skipped.
  EXPECT_EQ(log.find("ZARN_TAVREL_ORIGINS has no entries; using the next source").size(), 1u);

  ::setenv("ZARN_TAVREL_ORIGINS", "https://One.example , http://localhost:*", 1);
  origins = load_allowed_origins();
  EXPECT_EQ(origins.source, AllowlistSource::Env);
  // Environment origins are split on commas and trimmed, with their case kept.
  EXPECT_EQ(origins.patterns,
            (std::vector<std::string>{"https://One.example", "http://localhost:*"}));
}

TEST_F(ConfigLoadTest, EmptyOriginsRegistryValueWarnsAndUsesTheDefault) {
  core::testing::LogCapture log;
  platform::sim::ScopedMachine machine(
      machine_with_values(R"("Origins":{"type":"multi_sz","value":[" "]})"));
  const auto origins = load_allowed_origins();
  EXPECT_EQ(origins.source, AllowlistSource::Default);
  // The packaged default holds 8 origin patterns.
  EXPECT_EQ(origins.patterns.size(), 8u);
  EXPECT_EQ(
      log.find("the Origins registry value has no entries; using the packaged default origins")
          .size(),
      1u);
}

TEST_F(ConfigLoadTest, LocalPort) {
  // When the variable is unset, the default port is used.
  EXPECT_EQ(local_port_override().value(), kDefaultLocalPort);
  ::setenv("ZARN_TAVREL_LOCAL_PORT", "+8080", 1);
  // A leading '+' is accepted.
  EXPECT_EQ(local_port_override().value(), 8080);
  ::setenv("ZARN_TAVREL_LOCAL_PORT", "65536", 1);
  // 65536 is one past the largest 16-bit value.
  ASSERT_FALSE(local_port_override());
  EXPECT_EQ(local_port_override().error().full(), "number too large to fit in target type");
  ::setenv("ZARN_TAVREL_LOCAL_PORT", "\xff", 1);  // not Unicode: counts as unset
  EXPECT_EQ(local_port_override().value(), kDefaultLocalPort);
}

}  // namespace
}  // namespace zarn::host
