#include "support/diagnose/proxy_section.hpp"

#include <gtest/gtest.h>

#include "platform/sim/machine.hpp"

namespace zarn::host::diagnose {
namespace {

nlohmann::json section(bool auto_detect, nlohmann::json bypass, nlohmann::json pac,
                       nlohmann::json proxy, nlohmann::json error) {
  return {{"auto_detect", std::move(auto_detect)},
          {"bypass", std::move(bypass)},
          {"client_honors_proxy", true},
          {"error", std::move(error)},
          {"note", kProxyNote},
          {"pac_url", std::move(pac)},
          {"proxy", std::move(proxy)}};
}

platform::sim::Machine machine(const std::string& text) {
  auto parsed = platform::sim::parse_machine(text);
  EXPECT_TRUE(parsed) << parsed.error().full();
  return std::move(*parsed);
}

TEST(ProxySectionTest, TheUsersSettingsAsConfigured) {
  {
    platform::sim::ScopedMachine none(machine("{}"));
    EXPECT_EQ(report_proxy_settings(), section(false, nullptr, nullptr, nullptr, nullptr));
  }
  {
    platform::sim::ScopedMachine configured(machine(R"({"proxy":{"settings":{
        "auto_detect": true, "auto_config_url": "http://wpad/proxy.pac",
        "proxy": "http=a:1;https=b:2", "bypass": [60, 55296]}}})"));
    // A text that is not valid UTF-16 reads as none.
    EXPECT_EQ(report_proxy_settings(),
              section(true, nullptr, "http://wpad/proxy.pac", "http=a:1;https=b:2", nullptr));
  }
}

TEST(ProxySectionTest, UnreadableSettingsGiveTheHresultText) {
  const nlohmann::json denied = proxy_section_from(std::unexpected(platform::OsError{5}));
  nlohmann::json expected =
      section(false, nullptr, nullptr, nullptr, "Access is denied. (0x80070005)");
  expected["auto_detect"] = nullptr;
  EXPECT_EQ(denied, expected);
  // No message for the code: the code alone.
  EXPECT_EQ(proxy_section_from(std::unexpected(platform::OsError{12345}))["error"], "0x80073039");
}

}  // namespace
}  // namespace zarn::host::diagnose
