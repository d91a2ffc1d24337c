#include "runtime/waker.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace zarn::runtime {

namespace {

// The owner is in a wait (or about to sleep in one); the other bits are pending wakes.
constexpr std::uint64_t kWaiting = std::uint64_t{1} << 63;
constexpr std::uint64_t kPendingMask = ~kWaiting;

}  // namespace

// The owner sets kWaiting under the mutex before it checks for pending wakes and
// sleeps; a waker sets its bit first and looks at kWaiting after. One of the two sees
// the other (both change the same atomic), so either the owner finds the wake or the
// waker finds the owner waiting and notifies it under the mutex, which orders the
// notification after the owner's check. A wake that finds another wake pending
// notifies nobody: the owner either has not checked yet or was notified by that one.
struct Waker::State final : ClockObserver {
  explicit State(const Clock& c) : clock(&c) {}

  void time_moved() override {
    // Taking the lock orders this notification after a waiter's deadline check.
    { std::lock_guard lock(mutex); }
    cv.notify_all();
  }

  WakeTags take_pending() { return bits.exchange(0, std::memory_order_acq_rel) & kPendingMask; }

  const Clock* clock;
  bool manual_time = false;  // the clock jumps and tells us; set once before sharing
  std::function<void()> on_wake;
  std::atomic<std::uint64_t> bits{0};  // pending wakes and kWaiting
  std::mutex mutex;
  std::condition_variable cv;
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

Waker Waker::tagged(unsigned tag) const {
  if (tag > kMaxTag) throw std::invalid_argument("a waker's tag is at most 62");
  Waker copy = *this;
  copy.bit_ = std::uint64_t{1} << tag;
  return copy;
}

void Waker::wake() const {
  if (!state_) return;
  State& s = *state_;
  const std::uint64_t before = s.bits.fetch_or(bit_, std::memory_order_acq_rel);
  if ((before & kWaiting) != 0 && (before & kPendingMask) == 0) {
    { std::lock_guard lock(s.mutex); }
    // Only the owner ever waits on the condition variable.
    s.cv.notify_one();
  }
  if (s.on_wake) s.on_wake();
}

void Waker::wait() const {
  wait_until(kNoDeadline);
}

WakeReason Waker::wait_until(Instant deadline) const {
  return wait_tags_until(deadline) != 0 ? WakeReason::Woken : WakeReason::DeadlineReached;
}

WakeTags Waker::wait_tags_until(Instant deadline) const {
  State& s = *state_;
  if ((s.bits.load(std::memory_order_acquire) & kPendingMask) != 0) return s.take_pending();
  {
    std::unique_lock lock(s.mutex);
    const bool pending_now =
        (s.bits.fetch_or(kWaiting, std::memory_order_acq_rel) & kPendingMask) != 0;
    if (!pending_now) {
      auto pending = [&s] { return (s.bits.load(std::memory_order_acquire) & kPendingMask) != 0; };
      if (s.manual_time) {
        // Time moves only when the clock is advanced, which notifies this state.
        s.cv.wait(lock, [&] { return pending() || s.clock->now() >= deadline; });
      } else {
        detail::wait_until(s.cv, lock, deadline, pending);
      }
    }
  }
  // Clears kWaiting with the wakes: a wake from now on finds nobody asleep.
  return s.take_pending();
}

bool Waker::poll() const {
  return poll_tags() != 0;
}

WakeTags Waker::poll_tags() const {
  State& s = *state_;
  if ((s.bits.load(std::memory_order_acquire) & kPendingMask) == 0) return 0;
  return s.take_pending();
}

const Clock& Waker::clock() const {
  return *state_->clock;
}

}  // namespace zarn::runtime
