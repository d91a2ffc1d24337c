/*
 * Tests the two UTC text forms. utc_time_text writes milliseconds in 24 characters and prints any
 * time before the epoch as the epoch. utc_log_time_text writes microseconds in 27 characters and
 * writes earlier times as they are. Table cases cover truncation, a leap day, far dates and the
 * last year, and a shape check covers the no-argument overloads that use the current time.
 */
#include "core/utc_time.hpp"

#include <gtest/gtest.h>

namespace zarn::core {
namespace {

using namespace std::chrono;

TEST(UtcTimeTest, Formats) {
  struct Case {
    sys_time<nanoseconds> time;
    std::string text;
    std::string log_text;
  };
  // 2024 is a leap year, so February 29 exists. Adding 1500 µs to 23:59:59 gives .001 in the short
  // form and .001500 in the log form, which shows the fraction is truncated.
  const sys_days leap_day = year{2024} / February / 29;
  // The cases include 2100-03-01, because 2100 is not a leap year and March follows February 28.
  // They also include 2147483648 seconds, one past the largest signed 32-bit second count.
  const Case cases[] = {
      {sys_time<nanoseconds>{}, "1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00.000000Z"},
      // Fractions are truncated, never rounded.
      {sys_time<nanoseconds>{} + seconds{59} + nanoseconds{999'999'999}, "1970-01-01T00:00:59.999Z",
       "1970-01-01T00:00:59.999999Z"},
      {leap_day + hours{23} + minutes{59} + seconds{59} + microseconds{1'500},
       "2024-02-29T23:59:59.001Z", "2024-02-29T23:59:59.001500Z"},
      {sys_days{year{2100} / March / 1} + hours{7} + minutes{5} + seconds{3} + milliseconds{40},
       "2100-03-01T07:05:03.040Z", "2100-03-01T07:05:03.040000Z"},
      {sys_days{year{2000} / December / 31} + hours{12}, "2000-12-31T12:00:00.000Z",
       "2000-12-31T12:00:00.000000Z"},
      {sys_time<nanoseconds>{seconds{2147483648}}, "2038-01-19T03:14:08.000Z",
       "2038-01-19T03:14:08.000000Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utc_time_text(c.time), c.text);
    EXPECT_EQ(utc_log_time_text(c.time), c.log_text);
  }
}

// Three times before the epoch all print as the epoch in the short form: 1 ns before, 1 ms before
// and a whole year before.
TEST(UtcTimeTest, BeforeEpochIsTheEpoch) {
  const sys_time<nanoseconds> epoch{};
  for (const auto time : {epoch - nanoseconds{1}, epoch - milliseconds{1},
                          sys_time<nanoseconds>{sys_days{year{1969} / January / 1}}}) {
    EXPECT_EQ(utc_time_text(time), "1970-01-01T00:00:00.000Z");
  }
  // The log form writes the time as it is.
  EXPECT_EQ(utc_log_time_text(epoch - microseconds{1}), "1969-12-31T23:59:59.999999Z");
}

TEST(UtcTimeTest, LastRepresentableYear) {
  const auto last = sys_days{year{9999} / December / 31} + hours{23} + minutes{59} + seconds{59} +
                    microseconds{999'999};
  EXPECT_EQ(utc_time_text(last), "9999-12-31T23:59:59.999Z");
  EXPECT_EQ(utc_log_time_text(last), "9999-12-31T23:59:59.999999Z");
}

// Only the shape is checked, because the current time is unknown. The date, 'T', time, '.', three
// fraction digits and 'Z' make 24 characters, with '-', 'T' and '.' at indexes 4, 10 and 19. The
// log form adds three fraction digits, giving 27.
TEST(UtcTimeTest, NowHasTheFixedShape) {
  const std::string text = utc_time_text();
  ASSERT_EQ(text.size(), 24u);
  EXPECT_EQ(text[4], '-');
  EXPECT_EQ(text[10], 'T');
  EXPECT_EQ(text[19], '.');
  EXPECT_EQ(text.back(), 'Z');
  const std::string log_text = utc_log_time_text();
  ASSERT_EQ(log_text.size(), 27u);
  EXPECT_EQ(log_text[19], '.');
  EXPECT_EQ(log_text.back(), 'Z');
}

}  // namespace
}  // namespace zarn::core
