#include "core/utc_time.hpp"

#include <fmt/format.h>

namespace zarn::core {
namespace {

// Calendar date and time of day, the fraction of the second written as
// `fraction_digits` digits of `Precision` units. The year has at least four digits.
template <class Precision>
std::string format_utc(std::chrono::sys_time<Precision> time, int fraction_digits) {
  using namespace std::chrono;
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss<Precision> clock{time - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:0{}}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     clock.subseconds().count(), fraction_digits);
}

}  // namespace

namespace detail {

std::string utc_time_text_ms(std::chrono::sys_time<std::chrono::milliseconds> time) {
  if (time.time_since_epoch().count() < 0) time = {};
  return format_utc(time, 3);
}

std::string utc_log_time_text_us(std::chrono::sys_time<std::chrono::microseconds> time) {
  return format_utc(time, 6);
}

}  // namespace detail

std::string utc_time_text() {
  return utc_time_text(std::chrono::system_clock::now());
}
std::string utc_log_time_text() {
  return utc_log_time_text(std::chrono::system_clock::now());
}

}  // namespace zarn::core
