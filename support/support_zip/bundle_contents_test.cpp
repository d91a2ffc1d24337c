/*
 * Table-driven checks that the key check refuses the first credential-like key, depth first and in
 * key order. Further tests pin the exact text of the skip lines and of about.txt.
 */
#include "support/support_zip/bundle_contents.hpp"

#include <gtest/gtest.h>

namespace zarn::host::support_zip {
namespace {

using nlohmann::json;

// Each case names the key it expects refused, or nullptr when the report must pass. Credential
// words inside values and scalars are accepted.
TEST(DiagnoseJsonKeysTest, RefusesTheFirstCredentialLikeKeyDepthFirst) {
  const struct {
    const char* name;
    json report;
    const char* refused;  // nullptr: accepted
  } cases[] = {
      {"Plain", json{{"version", "0.5.0"}, {"hosts", json::array({"a", "b"})}}, nullptr},
      {"ValueMentioningToken", json{{"note", "token accessToken Authorization"}}, nullptr},
      {"TopLevel", json{{"accessToken", 1}}, "accessToken"},
      {"DeepInArray", json{{"a", json::array({1, json{{"b", json{{"MyTOKEN", nullptr}}}}})}},
       "MyTOKEN"},
      {"AuthorizationHeader", json{{"x", json{{"Authorization-Header", "v"}}}},
       "Authorization-Header"},
      // "a" sorts before "b" and is searched to the bottom first.
      {"FirstInKeyOrder", json{{"b_token", 1}, {"a", json{{"z_token", 1}}}}, "z_token"},
      {"ParentBeforeItsMembers", json{{"token_holder", json{{"a_token", 1}}}}, "token_holder"},
      {"Scalar", json("token"), nullptr},
  };
  // SCOPED_TRACE names the failing case in the output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = check_diagnose_json_keys(c.report);
    if (c.refused == nullptr) {
      EXPECT_TRUE(checked);
    } else {
      // ASSERT_FALSE ends the test before error() could be read from a success result.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().full(), std::string("forbidden diagnose JSON key: ") + c.refused);
    }
  }
}

// Covers every SkipReason. "tok-en.log" passes because the hyphen breaks the substring "token".
TEST(SkipTextTest, NamesTheFileAndTheReason) {
  EXPECT_EQ(skip_text("Access-Token.log", SkipReason::NameContainsToken),
            "Access-Token.log: skipped (name contains token)");
  EXPECT_EQ(skip_text("a.log", SkipReason::CouldNotOpen, "Access is denied. (os error 5)"),
            "a.log: skipped (could not open: Access is denied. (os error 5))");
  EXPECT_EQ(skip_text("a.log", SkipReason::CouldNotInspect, "oops"),
            "a.log: skipped (could not inspect: oops)");
  EXPECT_EQ(skip_text("l", SkipReason::SymbolicLink), "l: skipped (symbolic link)");
  EXPECT_EQ(skip_text("big", SkipReason::TooLarge), "big: skipped (larger than 50 MiB)");
  EXPECT_TRUE(name_contains_token("my.ToKeN.log"));
  EXPECT_FALSE(name_contains_token("tok-en.log"));
}

// The same about data is checked with and without skipped files.
TEST(AboutTextTest, FiveLinesThenTheSkippedFiles) {
  BundleAbout about{.version = "0.5.0",
                    .local_time = "not collected (CLI timestamps use UTC)",
                    .utc_time = "2026-01-01T00:00:00.000Z",
                    .windows_build = std::nullopt};
  // A nullopt build reads "unavailable", and the text ends after the fifth line with no trailing
  // blank line.
  EXPECT_EQ(about_text(about, {}),
            "version: 0.5.0\n"
            "protocol: 3\n"
            "windows build: unavailable\n"
            "local time: not collected (CLI timestamps use UTC)\n"
            "UTC time: 2026-01-01T00:00:00.000Z\n");
  // Setting the build changes only the third line.
  about.windows_build = "22631";
  EXPECT_EQ(about_text(about, {"a: skipped (symbolic link)", "b: skipped (larger than 50 MiB)"}),
            "version: 0.5.0\n"
            "protocol: 3\n"
            "windows build: 22631\n"
            "local time: not collected (CLI timestamps use UTC)\n"
            "UTC time: 2026-01-01T00:00:00.000Z\n"
            "\n"
            "skipped files:\n"
            "- a: skipped (symbolic link)\n"
            "- b: skipped (larger than 50 MiB)\n");
}

}  // namespace
}  // namespace zarn::host::support_zip
