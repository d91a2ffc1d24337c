/*
 * Checks platform_proxy and discover_proxy against a simulated machine built from JSON, which
 * holds the Windows settings, the WPAD/PAC answers and any injected call failures. platform_route
 * installs a machine for one lookup and turns the route into text, so most cases compare strings
 * such as "direct" or "proxy b:2". Other tests read back the recorded WinHTTP requests, the count
 * of open sessions and the captured log records. They check what was asked, that sessions are
 * closed and which messages were written.
 */
#include "connection/connect/platform_proxy.hpp"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "connection/connect/discover.hpp"
#include "core/testing/log_capture.hpp"
#include "platform/api/winhttp.hpp"
#include "platform/sim/machine.hpp"

namespace zarn::host::connect {
namespace {

namespace sim = platform::sim;

// The exact texts platform_proxy logs; tests look records up by them.
constexpr auto kNoAnswer = "no WPAD/PAC answer; using the static proxy setting";
constexpr auto kUnreadable = "proxy settings unreadable; connecting directly";

// A parse failure is reported through EXPECT_TRUE and an empty machine is returned, so the test
// fails but keeps running.
sim::Machine machine_with_proxy(const std::string& proxy) {
  auto parsed = sim::parse_machine(R"({"proxy":)" + proxy + "}");
  EXPECT_TRUE(parsed) << parsed.error().full();
  return parsed ? std::move(*parsed) : sim::Machine{};
}

// Each call installs its own machine for the duration of the one platform_proxy lookup.
std::string platform_route(const std::string& proxy, const char* host = "api.example.com") {
  sim::ScopedMachine machine(machine_with_proxy(proxy));
  return format_connect_route(platform_proxy(host));
}

TEST(PlatformProxy, StaticSettings) {
  struct Case {
    const char* settings;
    const char* expected;
  };
  // Only the HTTPS entry counts when the list names schemes, and the first entry of a plain list
  // is taken. Port 80 is added when none is given, and blank or invalid text counts as no proxy.
  const Case cases[] = {
      {R"({})", "direct"},
      {R"({"proxy": "http=a:1;https=b:2"})", "proxy b:2"},
      {R"({"proxy": "a:1 b:2"})", "proxy a:1"},
      {R"({"proxy": "https=:9;c:3"})", "direct"},
      {R"({"proxy": "https="})", "direct"},
      {R"({"proxy": "proxy.corp"})", "proxy proxy.corp:80"},
      {R"({"proxy": "   "})", "direct"},
      {R"({"proxy": [97, 58, 49, 55296]})", "direct"},  // not valid UTF-16: absent
      {R"({"proxy": "p:8080", "bypass": "*.example.com"})", "direct"},
      {R"({"proxy": "p:8080", "bypass": "<local>"})", "proxy p:8080"},
      {R"({"proxy": "p:8080", "bypass": [42, 55296]})", "proxy p:8080"},
      {R"({"proxy": null, "bypass": "<local>"})", "direct"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform_route(std::string(R"({"settings":)") + c.settings + "}"), c.expected)
        << c.settings;
  }
}

TEST(PlatformProxy, BypassLocalNamesSingleLabelHosts) {
  const std::string proxy = R"({"settings": {"proxy": "p:8080", "bypass": "<local>"}})";
  // <local> bypasses only a name without a dot: intranet goes direct, and intranet.corp still uses
  // the proxy.
  EXPECT_EQ(platform_route(proxy, "intranet"), "direct");
  EXPECT_EQ(platform_route(proxy, "intranet.corp"), "proxy p:8080");
}

TEST(PlatformProxy, AutomaticAnswerDecidesWhenThereIsOne) {
  struct Case {
    const char* answer;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"access_type": "named_proxy", "proxy": "http=x:1;https=pac:3128"})", "proxy pac:3128"},
      {R"({"access_type": "named_proxy", "proxy": "PAC.Corp:8080", "bypass": "*"})",
       "proxy pac.corp:8080"},
      {R"({"access_type": "named_proxy", "proxy": "https=:1"})", "direct"},
      {R"({"access_type": "named_proxy"})", "direct"},
      {R"({"access_type": "no_proxy", "proxy": "pac:3128"})", "direct"},
  };
  for (const auto& c : cases) {
    core::testing::LogCapture log;
    // The static proxy static:1 appears in no expectation, so every answer, direct or proxy, wins
    // over it. The answer is keyed by the exact request URL.
    const std::string proxy =
        std::string(R"({"settings": {"auto_detect": true, "proxy": "static:1"},
                                 "answers": {"https://api.example.com/": )") +
        c.answer + "}}";
    EXPECT_EQ(platform_route(proxy), c.expected) << c.answer;
    // No fallback message, because the answer was used.
    EXPECT_TRUE(log.find(kNoAnswer).empty());
  }
}

TEST(PlatformProxy, AutomaticRequestCarriesTheSettings) {
  sim::ScopedMachine machine(machine_with_proxy(R"({"settings": {
      "auto_detect": true, "auto_config_url": "http://wpad/proxy.pac"}})"));
  platform_proxy("api.example.com");
  const auto requests = sim::recorded_proxy_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].agent, "ZarnTavrel/0.5.0");
  EXPECT_EQ(requests[0].access_type, platform::kWinHttpAccessTypeNoProxy);
  EXPECT_EQ(requests[0].url, "https://api.example.com/");
  // Both flags are expected because the settings hold detection and a script URL; compare 2u when
  // only the script is set.
  EXPECT_EQ(requests[0].flags, 3u);
  EXPECT_EQ(requests[0].auto_detect_flags, 3u);
  EXPECT_EQ(requests[0].auto_config_url, "http://wpad/proxy.pac");
  EXPECT_TRUE(requests[0].auto_logon_if_challenged);
  // The temporary session is closed after the request.
  EXPECT_EQ(sim::open_winhttp_sessions(), 0);
}

TEST(PlatformProxy, ConfigurationUrlAloneAsksWithoutDetection) {
  sim::ScopedMachine machine(
      machine_with_proxy(R"({"settings": {"auto_config_url": "http://wpad/proxy.pac"}})"));
  platform_proxy("api.example.com");
  const auto requests = sim::recorded_proxy_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].flags, 2u);
  EXPECT_EQ(requests[0].auto_detect_flags, 0u);
}

TEST(PlatformProxy, NoAutomaticRequestWithoutDetectionOrScript) {
  sim::ScopedMachine machine(
      machine_with_proxy(R"({"settings": {"auto_config_url": "  ", "proxy": "p:1"}})"));
  EXPECT_EQ(format_connect_route(platform_proxy("api.example.com")), "proxy p:1");
  // A blank script URL counts as absent, so no session is opened and the static proxy decides.
  EXPECT_EQ(sim::call_count(sim::Call::WinHttpOpen), 0u);
}

TEST(PlatformProxy, FailedAutomaticAnswerFallsBackToStaticSettings) {
  core::testing::LogCapture log;
  sim::ScopedMachine machine(machine_with_proxy(
      R"({"settings": {"auto_detect": true, "proxy": "static:1"},
          "answers": {"https://api.example.com/": {"error": 12167}}})"));
  EXPECT_EQ(format_connect_route(platform_proxy("api.example.com")), "proxy static:1");
  const auto infos = log.find(kNoAnswer);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].level, core::log::Level::Info);
  EXPECT_EQ(infos[0].target, "tavrel_host::connect::platform");
  ASSERT_EQ(infos[0].fields.size(), 1u);
  EXPECT_EQ(infos[0].fields[0].first, "error");
  EXPECT_NE(infos[0].fields[0].second.find("12167"), std::string::npos);
  EXPECT_EQ(sim::open_winhttp_sessions(), 0);
}

TEST(PlatformProxy, UnopenableSessionFallsBackSilently) {
  core::testing::LogCapture log;
  sim::ScopedMachine machine(
      machine_with_proxy(R"({"settings": {"auto_detect": true, "proxy": "static:1"}})"));
  sim::fail_next(sim::Call::WinHttpOpen, 12029);
  EXPECT_EQ(format_connect_route(platform_proxy("api.example.com")), "proxy static:1");
  // The failed open stops before any proxy request and, unlike a failed answer, writes no log
  // record.
  EXPECT_EQ(sim::call_count(sim::Call::WinHttpGetProxyForUrl), 0u);
  EXPECT_TRUE(log.records().empty());
}

TEST(PlatformProxy, UnreadableSettingsConnectDirectly) {
  core::testing::LogCapture log;
  sim::ScopedMachine machine(machine_with_proxy(R"({"settings": {"proxy": "p:1"}})"));
  // Reading the settings fails, so even the static proxy p:1 is ignored: the route is direct and a
  // warning is logged.
  sim::fail_next(sim::Call::WinHttpGetIeProxyConfig, 5);
  EXPECT_EQ(format_connect_route(platform_proxy("api.example.com")), "direct");
  const auto warnings = log.find(kUnreadable);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, core::log::Level::Warn);
  EXPECT_EQ(warnings[0].target, "tavrel_host::connect::platform");
  ASSERT_EQ(warnings[0].fields.size(), 1u);
  EXPECT_EQ(warnings[0].fields[0].first, "error");
  // The logged error text must carry the simulated OS error code.
  EXPECT_NE(warnings[0].fields[0].second.find("os error 5"), std::string::npos);
}

// Sets an environment variable for a block and removes it at the end of the block. It keeps the
// caller's pointer, so the name must outlive the object; the tests pass literals.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedVariable() { ::unsetenv(name_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
};

TEST(DiscoverProxy, EnvironmentBeforeWindowsSettings) {
  sim::ScopedMachine machine(machine_with_proxy(R"({"settings": {"proxy": "win:1"}})"));
  EXPECT_EQ(format_connect_route(discover_proxy("api.example.com")), "proxy win:1");
  {
    ScopedVariable proxy("HTTPS_PROXY", "env:2");
    // HTTPS_PROXY overrides the Windows setting.
    EXPECT_EQ(format_connect_route(discover_proxy("api.example.com")), "proxy env:2");
  }
  {
    ScopedVariable proxy("https_proxy", "socks5://env:2");
    // A non-http scheme gives no proxy, and the route is direct rather than the Windows proxy.
    EXPECT_EQ(format_connect_route(discover_proxy("api.example.com")), "direct");
  }
  {
    ScopedVariable proxy("HTTPS_PROXY", "   ");  // blank: the Windows settings decide
    // The upper-case name is taken even when blank, so this lower-case value is not used.
    ScopedVariable lower("https_proxy", "env:2");
    EXPECT_EQ(format_connect_route(discover_proxy("api.example.com")), "proxy win:1");
  }
  {
    // no_proxy "*" sends every host direct, past the Windows proxy.
    ScopedVariable no_proxy("no_proxy", "*");
    EXPECT_EQ(format_connect_route(discover_proxy("api.example.com")), "direct");
  }
  // The count covers the whole test. Only the call without variables and the blank HTTPS_PROXY
  // case read the Windows settings; the environment decides the other three.
  EXPECT_EQ(sim::call_count(sim::Call::WinHttpGetIeProxyConfig), 2u);
}

}  // namespace
}  // namespace zarn::host::connect
