#pragma once

// A consumer's wake-up object. Producers call `wake()` from any thread; the owning
// thread waits. A wake is never lost: one that arrives while nobody waits is kept and
// makes the next wait return at once. Wakes do not count: several before a wait are
// one. Copies share one state, so a queue can keep the consumer's waker alive after
// the consumer has gone.
//
// Deadlines are instants of the waker's clock. With a real-time clock a wait sleeps
// until the deadline; with a `ManualClock` it returns only once the clock has been
// moved to the deadline (or on a wake), so tests never sleep.

#include <cstdint>
#include <functional>
#include <memory>

#include "runtime/clock.hpp"

namespace zarn::runtime {

enum class WakeReason : std::uint8_t { Woken, DeadlineReached };

class Waker {
 public:
  // A waker on the system's steady clock.
  Waker();
  // A waker on `clock`, which must outlive every wait on this waker.
  explicit Waker(const Clock& clock);

  // A waker that also calls `on_wake` on the waking thread at each wake, for
  // consumers that do not wait on a thread (asynchronous waiters). `on_wake` must be
  // quick and must not wait.
  static Waker with_callback(std::function<void()> on_wake);

  // Any thread.
  void wake() const;

  // Owner's thread. Waits until woken, consuming the wake.
  void wait() const;
  // Owner's thread. Waits until woken (consuming the wake) or until the clock reaches
  // `deadline`; a pending wake wins over a passed deadline.
  WakeReason wait_until(Instant deadline) const;
  // Owner's thread. Consumes a pending wake without waiting; false when none was pending.
  bool poll() const;

  const Clock& clock() const;

  // Whether both are copies of one waker.
  friend bool operator==(const Waker& a, const Waker& b) { return a.state_ == b.state_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zarn::runtime
