/*
 * Table-driven checks of machine labels, of the timestamp form, of its derivation from UTC text,
 * and of the joined file name.
 */
#include "support/support_zip/bundle_naming.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zarn::host::support_zip {
namespace {

// In "a -- b", the space becomes "-", the name's first "-" is skipped, its second is kept, and the
// last space adds nothing, giving "a--b". In "-PC", the leading "-" is a kept character, so it
// stays.
TEST(MachineLabelTest, KeepsSafeCharactersAndJoinsRunsWithOneHyphen) {
  const struct {
    std::string name;
    std::string label;
  } cases[] = {
      {"Front Desk #2", "Front-Desk-2"},
      {"---", "unknown-machine"},
      {"", "unknown-machine"},
      {"   ", "unknown-machine"},
      {"PC-", "PC"},
      {"-PC", "-PC"},
      {"a--b", "a--b"},
      {"a - b", "a-b"},
      {"a -- b", "a--b"},
      {"a- -b", "a-b"},
      {"a -b", "a-b"},
      {"a- b", "a-b"},
      {"  host_1  ", "host_1"},
      {"caf\xc3\xa9 bar", "caf-bar"},  // every non-ASCII character is a separator
      {"\xc3\xa9t\xc3\xa9", "t"},
      {"a.b.c", "a-b-c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(machine_label(c.name), c.label) << c.name;
  }
}

// Edge cases include a hyphen at index 7, lengths 14 and 16, and a letter in the date.
TEST(BundleTimestampTest, AcceptsOnlyEightDigitsHyphenSixDigits) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"20260101-120000", true},  {"99999999-999999", true},
      {"2026010-1120000", false}, {"20260101_120000", false},
      {"20260101-12000", false},  {"20260101-1200000", false},
      {"2026010a-120000", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_bundle_timestamp(c.text), c.valid) << c.text;
}

// Dashes and colons are dropped, and the fraction and "Z" are cut off.
TEST(BundleTimestampTest, ComesFromTheUtcTimeText) {
  EXPECT_EQ(bundle_timestamp_from_utc("2026-12-13T03:04:05.678Z"), "20261213-030405");
}

TEST(BundleFileNameTest, JoinsLabelAndTimestamp) {
  EXPECT_EQ(bundle_file_name("Front Desk #2", "20260101-120000"),
            "zarn-tavrel-logs-Front-Desk-2-20260101-120000.zip");
}

}  // namespace
}  // namespace zarn::host::support_zip
