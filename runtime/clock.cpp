/*
 * Implements the clocks. A base Clock accepts no observers, and SystemClock is a process-wide
 * real-time singleton. ManualClock keeps its time as an atomic tick count that only moves forward,
 * and keeps weakly held observers that it tells after each forward move.
 */
#include "runtime/clock.hpp"

namespace zarn::runtime {

// Real-time clocks report jumps never, so callers must wait in real time.
bool Clock::observe(std::weak_ptr<ClockObserver> /*observer*/) const {
  return false;
}

const SystemClock& SystemClock::instance() {
  // Deliberately leaked so the reference stays valid even during static destruction.
  static const SystemClock* const clock = new SystemClock();  // never destroyed
  return *clock;
}

ManualClock::ManualClock(Instant start) : ticks_(start.time_since_epoch().count()) {}

Instant ManualClock::now() const {
  return Instant(Duration(ticks_.load()));
}

bool ManualClock::observe(std::weak_ptr<ClockObserver> observer) const {
  std::lock_guard lock(observers_mutex_);
  // Expired observers are pruned at each registration, so the list does not fill with dead
  // entries.
  std::erase_if(observers_, [](const auto& o) { return o.expired(); });
  observers_.push_back(std::move(observer));
  return true;
}

void ManualClock::advance(Duration step) {
  // A zero or negative step changes nothing and tells no observer.
  if (step <= Duration::zero()) return;
  ticks_.fetch_add(step.count());
  notify_observers();
}

void ManualClock::advance_to(Instant instant) {
  const Duration::rep target = instant.time_since_epoch().count();
  Duration::rep current = ticks_.load();
  // Moves only forward. If another thread already set a later time, the failed exchange loads it
  // into current and the loop stops. E.g. current 5, target 10, a concurrent move to 12 gives
  // current 12 and no notify.
  while (current < target && !ticks_.compare_exchange_weak(current, target)) {
  }
  if (current < target) notify_observers();
}

void ManualClock::notify_observers() {
  // Strong references are taken under the lock so each observer stays alive while it is called
  // after the lock is dropped.
  std::vector<std::shared_ptr<ClockObserver>> live;
  {
    std::lock_guard lock(observers_mutex_);
    for (const auto& weak : observers_) {
      if (auto strong = weak.lock()) live.push_back(std::move(strong));
    }
  }
  // Outside the lock: an observer takes its own lock to wake its waiter.
  for (const auto& observer : live) observer->time_moved();
}

}  // namespace zarn::runtime
