/*
 * Tests the split of the configured variable and the cleaning merge separately, then both together
 * on one value to pin down the exact final list.
 */
#include "support/diagnose/probe_hosts.hpp"

#include <gtest/gtest.h>

namespace zarn::host::diagnose {
namespace {

using Hosts = std::vector<std::string>;

core::OsString os(std::string text) {
  // All three members take the same text, as for a value that is valid Unicode.
  return core::OsString{text, text, text};
}

TEST(ProbeHostsTest, ConfiguredValueIsSplitUntouchedOrFallsBackToThePackagedHost) {
  struct Case {
    const char* name;
    // An OsString with its first member empty, as in "not unicode", falls back to the packaged
    // host even though its other members hold text.
    std::optional<core::OsString> value;
    Hosts expected;
  } cases[] = {
      {"unset", std::nullopt, {"api.tavrel.example"}},
      {"blanks only", os(" \t "), {"api.tavrel.example"}},
      {"not unicode",
       core::OsString{std::nullopt, "a\xEF\xBF\xBD", "a\xff"},
       {"api.tavrel.example"}},
      {"commas only", os(",,"), {"", "", ""}},
      {"pieces keep their blanks", os(" A.test , b.test"), {" A.test ", " b.test"}},
  };
  // Blanks and case survive the split unchanged; only collect_probe_hosts cleans them.
  for (const Case& c : cases) {
    EXPECT_EQ(probe_hosts_from(c.value), c.expected) << c.name;
  }
}

TEST(ProbeHostsTest, CandidatesAreTrimmedLoweredFilteredAndProbedOnce) {
  struct Case {
    const char* name;
    // Cleaned like the configured hosts and put first, so in "last host also configured" the
    // configured "b.test" is the repeat that is dropped.
    std::optional<std::string> last;
    Hosts configured;
    Hosts expected;
  } cases[] = {
      {"nothing", std::nullopt, {"", "", ""}, {}},
      {"case and blanks",
       std::nullopt,
       {" API.Example.test ", "api.example.test"},
       {"api.example.test"}},
      {"wildcards dropped", std::nullopt, {"*.x.test", "a*b"}, {}},
      {"last host first", " Last.example.test", {"a.test"}, {"last.example.test", "a.test"}},
      {"last host also configured", "B.test", {"a.test", "b.test"}, {"b.test", "a.test"}},
      {"unicode blanks trimmed", std::nullopt, {"\u00a0c.test\u2003"}, {"c.test"}},
      {"only ascii lowered", std::nullopt, {"\u00c9.TEST"}, {"\u00c9.test"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(collect_probe_hosts(c.last, c.configured), c.expected) << c.name;
  }
}

TEST(ProbeHostsTest, TheTaskListIsExactlyTheLastHostThenTheConfiguredOnes) {
  // The first two pieces clean to one host and the wildcard is dropped, leaving only
  // api.example.test after the last host.
  const Hosts configured = probe_hosts_from(os(" API.Example.test ,api.example.test,*.x.test"));
  EXPECT_EQ(collect_probe_hosts("last.example.test", configured),
            (Hosts{"last.example.test", "api.example.test"}));
}

}  // namespace
}  // namespace zarn::host::diagnose
