/*
 * Pins the exact bytes of format_log_event and escape_log_text: a full line with fields, the
 * padded levels, a time before the epoch with the largest pid, control characters, how display and
 * debug fields differ, and a line with an empty message.
 */
#include "logging/log_format.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zarn::host {
namespace {

using namespace std::chrono;
using core::log::Level;

// 2024-05-01 09:03:07.004512 and 999 ns, which the line truncates.
const system_clock::time_point kTime = sys_days{2024y / May / 1} + 9h + 3min + 7s + 4512us + 999ns;

// The display field is written bare and the debug field in quotes.
TEST(LogFormatTest, InfoLineByteForByte) {
  const std::vector<core::log::Field> fields = {
      core::log::display("version", "0.5.0"),
      core::log::debug("origin", "https://app.example"),
  };
  EXPECT_EQ(
      format_log_event(kTime, 4242, Level::Info, "tavrel_host::legacy", "host starting", fields),
      "2024-05-01T09:03:07.004512Z pid=4242  INFO tavrel_host::legacy: host starting "
      "version=0.5.0 origin=\"https://app.example\"\n");
}

// The separator space plus the padding give two spaces before INFO and WARN and one before the
// others.
TEST(LogFormatTest, LevelsRightAlignedInFive) {
  const std::pair<Level, const char*> cases[] = {
      {Level::Trace, " TRACE t: m\n"}, {Level::Debug, " DEBUG t: m\n"},
      {Level::Info, "  INFO t: m\n"},  {Level::Warn, "  WARN t: m\n"},
      {Level::Error, " ERROR t: m\n"},
  };
  for (const auto& [level, tail] : cases) {
    EXPECT_EQ(format_log_event(kTime, 7, level, "t", "m", {}),
              std::string("2024-05-01T09:03:07.004512Z pid=7") + tail);
  }
}

TEST(LogFormatTest, TimeBeforeEpochAndMaxPid) {
  // One microsecond before the epoch must land on the previous second's .999999 rather than round
  // toward zero; 4294967295 is the largest pid, at ten digits.
  const system_clock::time_point before = sys_days{1970y / January / 1} - 1us;
  EXPECT_EQ(format_log_event(before, 4294967295u, Level::Warn, "t", "m", {}),
            "1969-12-31T23:59:59.999999Z pid=4294967295  WARN t: m\n");
}

TEST(LogFormatTest, ControlCharactersAreEscaped) {
  // BEL, BS, FF, ESC, DEL as \x.., C1 controls as \u{..}; other text unchanged.
  EXPECT_EQ(escape_log_text("a\x07"
                            "b\x08"
                            "c\x0c"
                            "d\x1b[31me\x7f"
                            "f\xC2\x80g\xC2\x9fh"),
            "a\\x07b\\x08c\\x0cd\\x1b[31me\\x7ff\\u{80}g\\u{9f}h");
  // Tab, a two-byte sequence above the C1 range, other UTF-8 text and a backslash all pass through
  // unchanged.
  EXPECT_EQ(escape_log_text("tab\there \xC2\xA0 caf\xC3\xA9 \\"),
            "tab\there \xC2\xA0 caf\xC3\xA9 \\");
  // One event stays one line.
  EXPECT_EQ(escape_log_text("one\r\ntwo"), "one\\r\\ntwo");
}

TEST(LogFormatTest, MessageAndDisplayFieldsEscapedDebugFieldsQuoted) {
  const std::vector<core::log::Field> fields = {
      core::log::display("error", "bad\x1b[2Jthing\nINFO forged"),
      core::log::debug("text", "line\nnext \"q\" \x1b \xC2\x85"),
  };
  EXPECT_EQ(
      format_log_event(kTime, 1, Level::Error, "tavrel_host::stdio", "odd\x07message", fields),
      "2024-05-01T09:03:07.004512Z pid=1 ERROR tavrel_host::stdio: odd\\x07message "
      "error=bad\\x1b[2Jthing\\nINFO forged text=\"line\\nnext \\\"q\\\" \\u{1b} \\u{85}\"\n");
}

TEST(LogFormatTest, EmptyMessageStartsWithTheFirstField) {
  const std::vector<core::log::Field> fields = {core::log::display("a", "1"),
                                                core::log::display("b", "2")};
  EXPECT_EQ(format_log_event(kTime, 1, Level::Info, "t", "", fields),
            "2024-05-01T09:03:07.004512Z pid=1  INFO t: a=1 b=2\n");
}

}  // namespace
}  // namespace zarn::host
