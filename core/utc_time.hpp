#pragma once

#include <chrono>
#include <string>

namespace zarn::core {

namespace detail {
std::string utc_time_text_ms(std::chrono::sys_time<std::chrono::milliseconds> time);
std::string utc_log_time_text_us(std::chrono::sys_time<std::chrono::microseconds> time);
}  // namespace detail

// The UTC time text "YYYY-MM-DDTHH:MM:SS.mmmZ": milliseconds truncated; a time before
// 1970 is written as "1970-01-01T00:00:00.000Z". Takes any system-clock time point
// (a `system_clock::time_point`, or a coarser one for dates past 2262).
template <class Duration>
std::string utc_time_text(std::chrono::sys_time<Duration> time) {
  return detail::utc_time_text_ms(std::chrono::floor<std::chrono::milliseconds>(time));
}
std::string utc_time_text();  // now

// The log-line time "YYYY-MM-DDTHH:MM:SS.uuuuuuZ": microseconds truncated (a time
// before 1970 is written as it is).
template <class Duration>
std::string utc_log_time_text(std::chrono::sys_time<Duration> time) {
  return detail::utc_log_time_text_us(std::chrono::floor<std::chrono::microseconds>(time));
}
std::string utc_log_time_text();  // now

}  // namespace zarn::core
