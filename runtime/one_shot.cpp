/*
 * Implements the status names and the type-independent part of a one-shot cell. settle records the
 * outcome and wakes both a condition-variable waiter and any attached Waker. attach_waker either
 * stores a waker or wakes it at once if already settled, and the receiver's release drops the
 * waker.
 */
#include "runtime/one_shot.hpp"

namespace zarn::runtime {

// Values outside the four enumerators fall through to "unknown".
std::string_view to_string(OneShotStatus status) {
  switch (status) {
    case OneShotStatus::Pending:
      return "pending";
    case OneShotStatus::Completed:
      return "completed";
    case OneShotStatus::Released:
      return "released";
    case OneShotStatus::TimedOut:
      return "timed out";
  }
  return "unknown";
}

namespace detail {

// Called with the lock held. The waker is taken under the lock, but notify and wake run after
// unlocking, so the waker's callback runs without the cell's mutex held.
void OneShotCore::settle(std::unique_lock<std::mutex>& lock, Phase phase) {
  phase_ = phase;
  std::optional<Waker> waker = std::move(waker_);
  // A moved-from optional stays engaged, so it is reset explicitly to prevent a second wake later.
  waker_.reset();
  lock.unlock();
  cv_.notify_all();
  if (waker) waker->wake();
}

bool OneShotCore::wait_until(std::unique_lock<std::mutex>& lock, Instant deadline) {
  return detail::wait_until(cv_, lock, deadline, [&] { return phase_ != Phase::Pending; });
}

// nullopt detaches. On a settled cell the waker is woken immediately instead of stored, so it is
// not missed.
void OneShotCore::attach_waker(std::optional<Waker> waker) {
  std::unique_lock lock(mutex_);
  if (phase_ == Phase::Pending) {
    waker_ = std::move(waker);
    return;
  }
  lock.unlock();
  if (waker) waker->wake();
}

// Marks the receiver gone, which makes later complete calls return false, and drops the waker so
// it is never woken.
void OneShotCore::release_receiver() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  waker_.reset();
}

}  // namespace detail

}  // namespace zarn::runtime
