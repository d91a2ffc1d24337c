#pragma once

// Steady time for the program: `SystemClock` in production, `ManualClock` in tests.
// Instants are `std::chrono::steady_clock` time points in both, so a deadline taken
// from either can be handed to a real-time wait or an asio steady timer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace zarn::runtime {

using SteadyClock = std::chrono::steady_clock;
using Instant = SteadyClock::time_point;
using Duration = SteadyClock::duration;

// The deadline of a wait without one.
inline constexpr Instant kNoDeadline = Instant::max();

// `from + step`, saturating at kNoDeadline instead of overflowing (for steps taken from
// configuration or "for ever"); a negative step counts as zero.
constexpr Instant saturating_add(Instant from, Duration step) {
  if (step <= Duration::zero()) return from;
  if (kNoDeadline - from <= step) return kNoDeadline;
  return from + step;
}

// Told when a clock whose time jumps (ManualClock) has moved. Called on the thread
// that moved the clock; must not call back into that clock's `observe`.
class ClockObserver {
 public:
  virtual ~ClockObserver() = default;
  virtual void time_moved() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // The current instant; never decreases. Any thread.
  virtual Instant now() const = 0;
  // Registers an observer (held weakly) to be told each time the clock jumps. Returns
  // false for a real-time clock: its deadlines are reached by waiting in real time.
  virtual bool observe(std::weak_ptr<ClockObserver> observer) const;
};

// The operating system's steady clock.
class SystemClock final : public Clock {
 public:
  Instant now() const override { return SteadyClock::now(); }
  // A process-wide instance; it lives until the process ends.
  static const SystemClock& instance();
};

// A clock that moves only when told, for tests. Thread-safe: any thread may read it
// while another advances it; observers (waiting `Waker`s) are told after each move.
class ManualClock final : public Clock {
 public:
  // An arbitrary start, well after the clock's epoch, so that `Instant{}` is "long ago".
  static constexpr Instant kDefaultStart = Instant{std::chrono::hours(1)};

  explicit ManualClock(Instant start = kDefaultStart);

  Instant now() const override;
  bool observe(std::weak_ptr<ClockObserver> observer) const override;

  // Moves the clock forward; a negative step is ignored (steady time never goes back).
  void advance(Duration step);
  // Moves the clock to `instant`, if that is later than now.
  void advance_to(Instant instant);

 private:
  void notify_observers();

  std::atomic<Duration::rep> ticks_;
  mutable std::mutex observers_mutex_;
  mutable std::vector<std::weak_ptr<ClockObserver>> observers_;
};

namespace detail {

// Waits on `cv` until `ready()` holds or the real-time `deadline` passes; returns
// `ready()`. Long waits are cut into slices so that no implementation has to turn a
// far deadline (or `kNoDeadline`) into another clock's time, which can overflow.
template <class Ready>
bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Instant deadline,
                Ready ready) {
  // The longest single wait: a day is far from any clock's overflow, and a wait that
  // long is simply taken again.
  constexpr Duration kMaxSlice = std::chrono::hours(24);
  while (!ready()) {
    const Instant now = SteadyClock::now();
    if (now >= deadline) return false;
    const Instant slice_end = (deadline - now > kMaxSlice) ? now + kMaxSlice : deadline;
    cv.wait_until(lock, slice_end);
  }
  return true;
}

}  // namespace detail

}  // namespace zarn::runtime
