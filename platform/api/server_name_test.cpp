/*
 * Checks classify_server_name against a table of names, addresses and malformed text, then at the
 * 63-byte label limit.
 */
#include "platform/api/server_name.hpp"

#include <gtest/gtest.h>

namespace zarn::platform {
namespace {

TEST(ServerName, ClassifiesDnsNamesAndIpAddresses) {
  const struct {
    const char* text;
    std::optional<ServerNameKind> kind;
  } cases[] = {
      {"api.tavrel.test", ServerNameKind::Dns},
      {"localhost", ServerNameKind::Dns},
      {"api.tavrel.test.", ServerNameKind::Dns},
      {"_srv.x-1.example", ServerNameKind::Dns},
      {"127.0.0.1", ServerNameKind::Ip},
      {"::1", ServerNameKind::Ip},
      {"2001:db8::7", ServerNameKind::Ip},
      {"", std::nullopt},
      {".", std::nullopt},
      {"a..b", std::nullopt},
      {"-a.example", std::nullopt},
      {"a-.example", std::nullopt},
      {"a b", std::nullopt},
      {"10.0.0", std::nullopt},  // neither an address nor a name with a non-numeric end
      {"256.1.1.1", std::nullopt},
      {"[::1]", std::nullopt},
      {"host:443", std::nullopt},
  };
  // The table's cases have no names, so each failure prints the case's text.
  for (const auto& c : cases) EXPECT_EQ(classify_server_name(c.text), c.kind) << c.text;
  // 63 bytes is the longest label allowed, so the next line's one extra byte turns the same name
  // into no kind.
  EXPECT_EQ(classify_server_name(std::string(63, 'a') + ".x"), ServerNameKind::Dns);
  EXPECT_EQ(classify_server_name(std::string(64, 'a') + ".x"), std::nullopt);
}

}  // namespace
}  // namespace zarn::platform
