/*
 * Tests the simulated WinHTTP calls against machines parsed from JSON text. It checks how proxy
 * settings and per-URL answers come back, how configured and injected errors surface, that
 * sessions are counted and freed, and that parse_machine names the offending member of a bad proxy
 * description. Each test installs its machine with sim::ScopedMachine for the test's duration.
 */
#include "platform/api/winhttp.hpp"

#include <gtest/gtest.h>

#include "platform/sim/machine.hpp"

namespace zarn::platform {
namespace {

// On a parse failure this records a test failure carrying the parser's full message, then goes on
// with a default Machine so that the test's own assertions still run.
sim::Machine parsed(std::string_view text) {
  auto machine = sim::parse_machine(text);
  EXPECT_TRUE(machine) << machine.error().full();
  return machine ? std::move(*machine) : sim::Machine{};
}

TEST(SimWinHttp, SettingsAsTheMachineGivesThem) {
  // The bypass list is given as numbers read as UTF-16 code units, so a lone high surrogate such
  // as 55296 can be expressed; it comes back unchanged as 0xD800.
  sim::ScopedMachine machine(parsed(R"({"proxy": {"settings": {
      "auto_detect": true, "auto_config_url": "http://wpad/p.pac",
      "proxy": "http=a:1;https=b:2", "bypass": [60, 55296]}}})"));
  const auto config = winhttp_get_ie_proxy_config();
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->auto_detect);
  EXPECT_EQ(config->auto_config_url, u"http://wpad/p.pac");
  EXPECT_EQ(config->proxy, u"http=a:1;https=b:2");
  EXPECT_EQ(config->proxy_bypass, std::u16string({u'<', char16_t{0xD800}}));
}

TEST(SimWinHttp, MachineWithoutProxyHasNoSettings) {
  sim::ScopedMachine machine(parsed("{}"));
  const auto config = winhttp_get_ie_proxy_config();
  ASSERT_TRUE(config);
  EXPECT_FALSE(config->auto_detect);
  // With no proxy member, every optional text is absent, not merely empty.
  EXPECT_FALSE(config->auto_config_url || config->proxy || config->proxy_bypass);
}

TEST(SimWinHttp, CallsFailAsConfiguredOrInjected) {
  // settings.error fails only winhttp_get_ie_proxy_config; opening a session and asking about URLs
  // still work from the answers.
  sim::ScopedMachine machine(parsed(R"({"proxy": {"settings": {"error": 5},
      "answers": {"https://a/": {"access_type": "named_proxy", "proxy": "p:1", "bypass": "b"},
                  "https://b/": {"error": 12167}}}})"));
  EXPECT_EQ(winhttp_get_ie_proxy_config().error().code, 5u);

  auto session = winhttp_open("agent/1", kWinHttpAccessTypeNoProxy);
  ASSERT_TRUE(session);
  EXPECT_EQ(sim::open_winhttp_sessions(), 1);
  const auto answer = winhttp_get_proxy_for_url(*session, "https://a/", {});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->access_type, kWinHttpAccessTypeNamedProxy);
  EXPECT_EQ(answer->proxy, u"p:1");
  EXPECT_EQ(answer->proxy_bypass, u"b");
  EXPECT_EQ(winhttp_get_proxy_for_url(*session, "https://b/", {}).error().code, 12167u);
  // A URL missing from answers fails with 12180, the autodetection code the simulation uses when
  // it has nothing to answer.
  EXPECT_EQ(winhttp_get_proxy_for_url(*session, "https://c/", {}).error().code, 12180u);
  sim::fail_next(sim::Call::WinHttpGetProxyForUrl, 12002);
  EXPECT_EQ(winhttp_get_proxy_for_url(*session, "https://a/", {}).error().code, 12002u);
  EXPECT_EQ(sim::recorded_proxy_requests().size(), 4u);

  sim::fail_next(sim::Call::WinHttpOpen, 12029);
  EXPECT_EQ(winhttp_open("agent/1", kWinHttpAccessTypeNoProxy).error().code, 12029u);
  // Assigning an error to the expected destroys the session it held, and the Impl destructor
  // brings the open count back to zero.
  session = std::unexpected(OsError{0});
  EXPECT_EQ(sim::open_winhttp_sessions(), 0);
}

TEST(SimWinHttp, BadProxyMembersAreNamed) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Each case gives only the start of the expected message: the member path, dotted and with array
  // indices, then the complaint. starts_with leaves room for further detail after it.
  const Case cases[] = {
      {R"({"proxy": []})", "proxy: must be an object"},
      {R"({"proxy": {"setting": {}}})", "proxy.setting: unknown member"},
      {R"({"proxy": {"settings": {"auto_detect": 1}}})",
       "proxy.settings.auto_detect: must be true or false"},
      {R"({"proxy": {"settings": {"proxy": 5}}})",
       "proxy.settings.proxy: must be a string, null or an array of UTF-16 code units"},
      {R"({"proxy": {"settings": {"bypass": [65536]}}})",
       "proxy.settings.bypass[0]: is not a UTF-16 code unit"},
      {R"({"proxy": {"settings": {"bypass": [0]}}})",
       "proxy.settings.bypass[0]: a text ends at its first NUL"},
      {R"({"proxy": {"settings": {"error": "5"}}})",
       "proxy.settings.error: must be an unsigned integer"},
      {R"({"proxy": {"open_error": -1}})", "proxy.open_error: must be an unsigned integer"},
      {R"({"proxy": {"answers": []}})", "proxy.answers: must be an object"},
      {R"({"proxy": {"answers": {"https://a/": {"proxy": "p"}}}})",
       "proxy.answers.https://a/.access_type: is missing"},
      {R"({"proxy": {"answers": {"https://a/": {"access_type": "direct"}}}})",
       "proxy.answers.https://a/.access_type: is not no_proxy, named_proxy or a number"},
      {R"({"proxy": {"answers": {"https://a/": {"error": 1, "pac": 2}}}})",
       "proxy.answers.https://a/.pac: unknown member"},
  };
  for (const auto& c : cases) {
    const auto machine = sim::parse_machine(c.text);
    ASSERT_FALSE(machine) << c.text;
    EXPECT_TRUE(machine.error().full().starts_with(c.error))
        << c.text << "\n  gave: " << machine.error().full();
  }
}

}  // namespace
}  // namespace zarn::platform
