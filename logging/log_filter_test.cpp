/*
 * Table-driven checks of the level filter as read from the environment value, together with checks
 * that the fixed target filter drops the WebSocket client's targets. Each table row goes through
 * from_env_value and then enabled(), so rows with a rejected value exercise the fallback to
 * "info". The last test builds a LogSink with a trace filter to show that the target filter still
 * refuses the client's events.
 */
#include "logging/log_filter.hpp"

#include <gtest/gtest.h>

#include <string>

#include "logging/log_queue.hpp"
#include "logging/logging.hpp"

namespace zarn::host {
namespace {

using core::log::Level;

struct FilterCase {
  // A case without a value stands for both an unset variable and one that is not Unicode, since
  // both reach from_env_value as none.
  std::optional<std::string> value;  // ZARN_TAVREL_LOG; none: unset or not Unicode
  Level level;
  std::string target;
  bool expected;
};

std::string describe(const FilterCase& c) {
  // The level is printed as its integer value, since this file has no name function for levels.
  return (c.value ? "\"" + *c.value + "\"" : std::string("unset")) + " level " +
         std::to_string(static_cast<int>(c.level)) + " target " + c.target;
}

class LogFilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(LogFilterTest, DecidesByLevelAndTarget) {
  const auto& c = GetParam();
  EXPECT_EQ(LogFilter::from_env_value(c.value).enabled(c.level, c.target), c.expected)
      << describe(c);
}

// kLegacy lies outside kSession, so it shows which directive applies when only a session module is
// named.
const std::string kLegacy = "tavrel_host::legacy";
const std::string kSession = "tavrel_host::session";

// Each row lists a value, a level and a target, with the expected decision. For example,
// "debug,tavrel_audio=off" refuses Error for tavrel_audio::windows::stream, because the longer
// module with off outranks the bare debug.
INSTANTIATE_TEST_SUITE_P(
    Table, LogFilterTest,
    ::testing::Values(
        // Unset: INFO, WARN and ERROR only.
        FilterCase{std::nullopt, Level::Info, kLegacy, true},
        FilterCase{std::nullopt, Level::Warn, kLegacy, true},
        FilterCase{std::nullopt, Level::Error, "tavrel_audio::delivery", true},
        FilterCase{std::nullopt, Level::Debug, kLegacy, false},
        // A bare level for every target.
        FilterCase{"debug", Level::Debug, kLegacy, true},
        FilterCase{"debug", Level::Trace, kLegacy, false},
        FilterCase{"TRACE", Level::Trace, kSession, true},
        FilterCase{" warn ", Level::Info, kLegacy, false},
        FilterCase{" warn ", Level::Warn, kLegacy, true},
        // A module alone: that module and its sub-modules, nothing else.
        FilterCase{"tavrel_host::session=debug", Level::Debug, kSession, true},
        FilterCase{"tavrel_host::session=debug", Level::Debug, kSession + "::pause", true},
        FilterCase{"tavrel_host::session=debug", Level::Trace, kSession, false},
        FilterCase{"tavrel_host::session=debug", Level::Error, kLegacy, false},
        FilterCase{"tavrel_host::session=debug", Level::Info, "tavrel_host::session_launch", false},
        // The most specific directive decides, whatever the order.
        FilterCase{"tavrel_host::session=trace,warn", Level::Trace, kSession, true},
        FilterCase{"tavrel_host::session=trace,warn", Level::Info, kLegacy, false},
        FilterCase{"debug,tavrel_audio=off", Level::Error, "tavrel_audio::windows::stream", false},
        FilterCase{"debug,tavrel_audio=off", Level::Debug, kLegacy, true},
        FilterCase{"debug,tavrel_host=info,tavrel_host::session=trace", Level::Debug, kLegacy,
                   false},
        FilterCase{"debug,tavrel_host=info,tavrel_host::session=trace", Level::Trace, kSession,
                   true},
        // A later directive for the same module replaces the earlier one.
        FilterCase{"debug,error", Level::Warn, kLegacy, false},
        // One bad directive among valid ones: the whole value gives "info".
        FilterCase{"debug,tavrel_host::session=verbose", Level::Info, kLegacy, true},
        FilterCase{"debug,tavrel_host::session=verbose", Level::Debug, kSession, false},
        FilterCase{"trace,loud", Level::Debug, kLegacy, false},
        FilterCase{"=debug", Level::Info, kLegacy, true},
        FilterCase{"tavrel host=debug", Level::Info, kLegacy, true},
        FilterCase{"tavrel_host::=debug", Level::Info, kLegacy, true},
        // Empty: no directives, nothing passes.
        FilterCase{"", Level::Error, kLegacy, false},
        FilterCase{",,", Level::Error, kLegacy, false},
        FilterCase{"off", Level::Error, kLegacy, false}));

TEST(LogTargetFilterTest, DropsOnlyTheWebSocketClient) {
  EXPECT_FALSE(log_target_filter("tavrel_host::ws::client"));
  // The sub-module ::handshake is dropped along with its parent client module, while "clientele"
  // only shares a prefix and passes.
  EXPECT_FALSE(log_target_filter("tavrel_host::ws::client::handshake"));
  EXPECT_FALSE(log_target_filter("tavrel_host::ws::client_async"));
  EXPECT_TRUE(log_target_filter("tavrel_host::ws"));
  EXPECT_TRUE(log_target_filter("tavrel_host::ws::clientele"));
  EXPECT_TRUE(log_target_filter("tavrel_host::connect"));
}

TEST(LogTargetFilterTest, WebSocketClientDroppedEvenWithTrace) {
  // The trace filter would pass every level, so any refusal of the client targets comes from the
  // target filter.
  LogSink sink(LogFilter::from_env_value("trace"), 1, std::make_shared<LogQueue>());
  EXPECT_TRUE(sink.enabled(Level::Trace, "tavrel_host::ws"));
  for (auto target : kWebSocketClientTargets) {
    EXPECT_FALSE(sink.enabled(Level::Error, target)) << target;
  }
}

}  // namespace
}  // namespace zarn::host
