/*
 * Tests the quoting of outside text against a table of inputs, the values that display and debug
 * fields hold, and that the logging macros evaluate field arguments only for enabled events. The
 * macro test depends on a LogCapture being alive for an event to be enabled and recorded.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/error.hpp"
#include "core/testing/log_capture.hpp"

namespace zarn::core::log {
namespace {

struct QuoteCase {
  const char* name;
  std::string input;
  std::string expected;
};

class DebugQuotedTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(DebugQuotedTest, QuotesAndEscapes) {
  EXPECT_EQ(debug_quoted(GetParam().input), GetParam().expected);
}

// The generator lambda turns each case's name into its test name, so every name must be unique and
// made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, DebugQuotedTest,
    ::testing::Values(
        QuoteCase{"Empty", "", R"("")"},
        QuoteCase{"Plain", "Headset (USB)", R"x("Headset (USB)")x"},
        QuoteCase{"QuoteAndBackslash", R"(a"b\c)", R"("a\"b\\c")"},
        QuoteCase{"SingleQuoteKept", "it's", R"("it's")"},
        QuoteCase{"TabCrLf", "a\tb\rc\nd", R"("a\tb\rc\nd")"},
        QuoteCase{"Nul", std::string("a\0b", 3), R"("a\0b")"},
        QuoteCase{"OtherC0", "\x07\x08\x0c\x1b[31m\x01\x1f",
                  R"("\u{7}\u{8}\u{c}\u{1b}[31m\u{1}\u{1f}")"},
        QuoteCase{"Del", "a\x7f", R"("a\u{7f}")"},
        QuoteCase{"C1Controls", "\xC2\x80x\xC2\x85y\xC2\x9f", R"("\u{80}x\u{85}y\u{9f}")"},
        QuoteCase{"LineAndParagraphSeparators",
                  "a\xE2\x80\xA8"
                  "b\xE2\x80\xA9",
                  R"("a\u{2028}b\u{2029}")"},
        // Their neighbours in the same block are printable and stay.
        QuoteCase{"OtherGeneralPunctuationKept", "\xE2\x80\xA7\xE2\x80\xA6\xE2\x80\x94",
                  "\"\xE2\x80\xA7\xE2\x80\xA6\xE2\x80\x94\""},
        QuoteCase{"CutSeparatorPassedOn", "a\xE2\x80", "\"a\xE2\x80\""},
        QuoteCase{"NoBreakSpaceKept",
                  "a\xC2\xA0"
                  "b",
                  "\"a\xC2\xA0"
                  "b\""},
        QuoteCase{"MultiByteKept", "caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
        // A lone lead byte is passed on; the file writer replaces invalid sequences.
        QuoteCase{"LoneLeadByteAtEnd", "a\xC2", "\"a\xC2\""}),
    [](const ::testing::TestParamInfo<QuoteCase>& case_info) {
      return std::string(case_info.param.name);
    });

TEST(LogFieldTest, DebugFieldHoldsQuotedText) {
  const Field field = debug("reason", "bad \"x\"\n");
  EXPECT_EQ(field.name, "reason");
  EXPECT_EQ(field.value, R"("bad \"x\"\n")");
}

TEST(LogFieldTest, DisplayFieldsShowTheirText) {
  EXPECT_EQ(display("version", "0.5.0").value, "0.5.0");
  EXPECT_EQ(display("count", 42).value, "42");
  EXPECT_EQ(display("ok", std::uint8_t{7}).value, "7");
  Error error("Access is denied. (os error 5)");
  error.add_context("open log file");
  // The added context comes before the original message, joined by ": ".
  EXPECT_EQ(display("error", error).value, "open log file: Access is denied. (os error 5)");
}

// Counts calls of counted_text, which runs only when a macro evaluates its field arguments.
int g_field_builds = 0;
std::string counted_text() {
  ++g_field_builds;
  return "built";
}

TEST(LogMacroTest, FieldsAreBuiltOnlyForEnabledEvents) {
  // Reset so that the count reflects only this test.
  g_field_builds = 0;
  {
    testing::LogCapture capture;
    // The live capture makes the event enabled, so both field expressions are evaluated here, once
    // each.
    ZARN_WARN("tavrel_host::legacy", "something odd", display("what", counted_text()),
              debug("text", "a\nb"));
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    const auto& record = records[0];
    EXPECT_EQ(record.level, Level::Warn);
    EXPECT_EQ(record.target, "tavrel_host::legacy");
    // The record text joins the message and each name=value with spaces; the debug field keeps its
    // quotes and the escaped newline.
    EXPECT_EQ(record.text(), R"(something odd what=built text="a\nb")");
  }
  // The capture's scope has ended, so the next event is checked with no capture active.
  EXPECT_EQ(g_field_builds, 1);
  // Without a capture the forwarding sink reports every event as disabled.
  ZARN_ERROR("tavrel_host::legacy", "not built", display("what", counted_text()));
  // Still 1: enabled returned false, so the macro never evaluated display or counted_text.
  EXPECT_EQ(g_field_builds, 1);
}

}  // namespace
}  // namespace zarn::core::log
