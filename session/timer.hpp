#pragma once

// The periodic timers of the session loop. Both keep their schedule as an instant that
// the loop compares with its clock; they never sleep themselves.

#include <cstdint>

#include "runtime/clock.hpp"

namespace zarn::host {

// What a timer does with ticks that fell due while the loop was busy.
enum class MissedTicks : std::uint8_t {
  // Every missed tick fires, back to back, until the schedule is caught up.
  Burst,
  // The next tick is due one full period after a late one; missed ticks are not made up.
  Delay,
};

class PeriodicTimer {
 public:
  PeriodicTimer(runtime::Instant first_due, runtime::Duration period, MissedTicks missed)
      : due_(first_due), period_(period), missed_(missed) {}

  runtime::Instant due() const { return due_; }
  bool ready(runtime::Instant now) const { return now >= due_; }

  // Takes the tick that is due, `now` being the instant the loop saw it.
  void fire(runtime::Instant now) {
    if (missed_ == MissedTicks::Burst || now < due_) {
      due_ += period_;
    } else {
      due_ = now + period_;
    }
  }

 private:
  runtime::Instant due_;
  runtime::Duration period_;
  MissedTicks missed_;
};

}  // namespace zarn::host
