/*
 * Checks duration_debug_text against a table of durations and expected texts, covering the unit
 * choice, fractional digits without trailing zeros, and zero.
 */
#include "audio/duration_text.hpp"

#include <gtest/gtest.h>

namespace zarn::audio {
namespace {

using namespace std::chrono_literals;

TEST(DurationText, LargestWholeUnitWithSignificantFraction) {
  struct Case {
    std::chrono::nanoseconds duration;
    std::string_view text;
  };
  // For example, 62500ns is under a millisecond, so it is shown in microseconds: 62 whole, then
  // the fraction 500/1000 gives the digit 5 and stops.
  const Case cases[] = {
      {10s, "10s"},     {2s, "2s"},       {1500ms, "1.5s"},    {2s + 1ns, "2.000000001s"},
      {50ms, "50ms"},   {999ms, "999ms"}, {62500ns, "62.5µs"}, {1ms + 250us, "1.25ms"},
      {999ns, "999ns"}, {0ns, "0ns"},
  };
  // EXPECT_EQ does not stop the test on failure, so every case is still checked after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(duration_debug_text(c.duration), c.text);
}

}  // namespace
}  // namespace zarn::audio
