#pragma once

// A consumer's wake-up object. Producers call `wake()` from any thread; the owning
// thread waits. A wake is never lost: one that arrives while nobody waits is kept and
// makes the next wait return at once. Wakes do not count: several before a wait are
// one. Copies share one state, so a queue can keep the consumer's waker alive after
// the consumer has gone.
//
// A wake that finds the owner awake (or a wake already pending) is one atomic
// operation: no lock and no system call. Only a wake that may find the owner asleep
// notifies it (on Linux with a real-time clock, one futex wake and no lock). So one
// thread at a time waits or polls: the owner.
//
// Tagged copies (`tagged(n)`) share the state too; their wakes also say which tag woke
// the owner, so a consumer of many sources can look only at those that changed
// (`wait_tags_until`, `poll_tags`).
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

// The wakes a wait consumed, one bit per tag: bit 0 for wakes of an untagged copy, bit
// n for those of `tagged(n)`. Empty when none was pending.
using WakeTags = std::uint64_t;

class Waker {
 public:
  // The highest tag a copy may carry: the wakes share one 64-bit word, bit 0 for the
  // untagged waker and bit 63 marking a thread that waits.
  static constexpr unsigned kMaxTag = 62;

  // A waker on the system's steady clock.
  Waker();
  // A waker on `clock`, which must outlive every wait on this waker.
  explicit Waker(const Clock& clock);

  // A waker that also calls `on_wake` on the waking thread at each wake, for
  // consumers that do not wait on a thread (asynchronous waiters). `on_wake` must be
  // quick and must not wait.
  static Waker with_callback(std::function<void()> on_wake);

  // A copy sharing this waker's state whose wakes carry `tag` (1..kMaxTag; 0 is the
  // untagged waker). Throws std::invalid_argument for a larger tag.
  Waker tagged(unsigned tag) const;

  // Any thread.
  void wake() const;

  // Owner's thread. Waits until woken, consuming the wake.
  void wait() const;
  // Owner's thread. Waits until woken (consuming the wake) or until the clock reaches
  // `deadline`; a pending wake wins over a passed deadline.
  WakeReason wait_until(Instant deadline) const;
  // Owner's thread. Consumes a pending wake without waiting; false when none was pending.
  bool poll() const;

  // Owner's thread. As wait_until, telling which tags woke it; empty when the deadline
  // came first.
  WakeTags wait_tags_until(Instant deadline) const;
  // Owner's thread. As poll, telling which tags were pending.
  WakeTags poll_tags() const;

  const Clock& clock() const;

  // What tells wakers apart for ==, without keeping the state alive: equal ids are
  // copies of one waker carrying the same tag, while that waker lives.
  struct Id {
    const void* state = nullptr;
    std::uint64_t bit = 0;
    friend bool operator==(const Id&, const Id&) = default;
  };
  Id id() const { return {state_.get(), bit_}; }
  // The id of `tagged(tag)` (tag 0..kMaxTag), without making the copy.
  Id tagged_id(unsigned tag) const { return {state_.get(), std::uint64_t{1} << tag}; }

  // Whether both are copies of one waker carrying the same tag.
  friend bool operator==(const Waker& a, const Waker& b) {
    return a.state_ == b.state_ && a.bit_ == b.bit_;
  }

 private:
  struct State;
  // Wakes the owner, asleep in a wait (or about to sleep in one).
  static void notify_owner(State& s);

  std::shared_ptr<State> state_;
  std::uint64_t bit_ = 1;  // what a wake of this copy sets in the shared state
};

}  // namespace zarn::runtime
