#include "support/diagnose/redaction.hpp"

#include <gtest/gtest.h>

namespace zarn::host::diagnose {
namespace {

constexpr const char* kToken = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.c2lnbmF0dXJl";

TEST(RedactionTest, UrlShapedStringsLoseUserInformationQueryAndBlanks) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"https://u:p@h.test:8443/a/b?x=1", "https://h.test:8443/a/b"},
      {"  https://u:p@h.test:8443/a/b?x=1  ", "https://h.test:8443/a/b"},
      {"http://a@b@h.test/p@q", "http://h.test/p@q"},  // the last "@" of the authority
      {"http://h.test/p@q?u@v", "http://h.test/p@q"},  // an "@" in the path stays
      {"http://u@h.test#frag@x", "http://h.test#frag@x"},
      {"//u@h.test/x", "//h.test/x"},
      {"ws+unix.1://h?x", "ws+unix.1://h"},
      {"\t//h.test \n", "//h.test"},
      // Not URL-shaped: only tokens go, blanks stay.
      {" see https://u:p@h.test/?x=1", " see https://u:p@h.test/?x=1"},
      {"://u@h.test?x", "://u@h.test?x"},
      {"1http://u@h?x", "1http://u@h?x"},
      {"ht_tp://u@h?x", "ht_tp://u@h?x"},
      {"C:\\Users\\a b\\logs ", "C:\\Users\\a b\\logs "},
      // Tokens go in both forms.
      {std::string("Bearer ") + kToken + " ", "Bearer [redacted] "},
      {std::string("https://h.test/") + kToken + "?t=1", "https://h.test/[redacted]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact_report_string(c.text), c.expected) << c.text;
  }
}

TEST(RedactionTest, EveryStringAtEveryDepthIsRewrittenAndKeysAreKept) {
  nlohmann::json value = {
      {"https://k@h/?q", "https://v@h/?q"},
      {"list", {1, true, nullptr, " https://u@h/x?y ", {{"deep", kToken}}}},
  };
  redact_json_strings(value);
  const nlohmann::json expected = {
      {"https://k@h/?q", "https://h/"},
      {"list", {1, true, nullptr, "https://h/x", {{"deep", "[redacted]"}}}},
  };
  EXPECT_EQ(value, expected);
  nlohmann::json again = value;
  redact_json_strings(again);
  EXPECT_EQ(again, value);
}

}  // namespace
}  // namespace zarn::host::diagnose
