#include "runtime/waker.hpp"

#include <condition_variable>
#include <mutex>

namespace zarn::runtime {

struct Waker::State final : ClockObserver {
  explicit State(const Clock& c) : clock(&c) {}

  void time_moved() override {
    // Taking the lock orders this notification after a waiter's deadline check.
    { std::lock_guard lock(mutex); }
    cv.notify_all();
  }

  const Clock* clock;
  bool manual_time = false;  // the clock jumps and tells us; set once before sharing
  std::function<void()> on_wake;
  std::mutex mutex;
  std::condition_variable cv;
  bool pending = false;
};

Waker::Waker() : Waker(SystemClock::instance()) {}

Waker::Waker(const Clock& clock) : state_(std::make_shared<State>(clock)) {
  state_->manual_time = clock.observe(state_);
}

Waker Waker::with_callback(std::function<void()> on_wake) {
  Waker waker;
  waker.state_->on_wake = std::move(on_wake);
  return waker;
}

void Waker::wake() const {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->pending = true;
  }
  state_->cv.notify_all();
  if (state_->on_wake) state_->on_wake();
}

void Waker::wait() const {
  wait_until(kNoDeadline);
}

WakeReason Waker::wait_until(Instant deadline) const {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.manual_time) {
    // Time moves only when the clock is advanced, which notifies this state.
    s.cv.wait(lock, [&] { return s.pending || s.clock->now() >= deadline; });
  } else {
    detail::wait_until(s.cv, lock, deadline, [&] { return s.pending; });
  }
  if (!s.pending) return WakeReason::DeadlineReached;
  s.pending = false;
  return WakeReason::Woken;
}

bool Waker::poll() const {
  std::lock_guard lock(state_->mutex);
  const bool was_pending = state_->pending;
  state_->pending = false;
  return was_pending;
}

const Clock& Waker::clock() const {
  return *state_->clock;
}

}  // namespace zarn::runtime
