#include "runtime/waker.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <type_traits>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#endif

namespace zarn::runtime {

namespace {

// The owner is in a wait (or about to sleep in one); the other bits are pending wakes.
constexpr std::uint64_t kWaiting = std::uint64_t{1} << 63;
constexpr std::uint64_t kPendingMask = ~kWaiting;

#if defined(__linux__)
// A real-time owner sleeps on a futex word that each notifying wake bumps: one system
// call to sleep and one to wake, where a condition variable adds the mutex's own (its
// waiter takes the mutex back marked contended, so it unlocks with a futex wake).
using SleepWord = std::atomic<std::uint32_t>;
static_assert(sizeof(SleepWord) == sizeof(std::uint32_t) && SleepWord::is_always_lock_free);

std::uint32_t* futex_address(SleepWord& word) {
  return reinterpret_cast<std::uint32_t*>(&word);
}

// Sleeps while `word` holds `seen`, until woken or until the steady clock reaches
// `deadline`. False once the deadline has passed; true on a wake, a changed word or a
// signal (the caller looks again either way).
bool sleep_on(SleepWord& word, std::uint32_t seen, Instant deadline) {
  timespec at{};
  const timespec* timeout = nullptr;
  if (deadline != kNoDeadline) {
    const auto since = std::max(deadline.time_since_epoch(), Duration::zero());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    at.tv_sec = static_cast<time_t>(seconds.count());
    at.tv_nsec = static_cast<long>(std::chrono::nanoseconds(since - seconds).count());
    timeout = &at;
  }
  // FUTEX_WAIT_BITSET takes an absolute time on CLOCK_MONOTONIC, the steady clock's.
  static_assert(std::is_same_v<SteadyClock, std::chrono::steady_clock>);
  const long result = ::syscall(SYS_futex, futex_address(word), FUTEX_WAIT_BITSET_PRIVATE, seen,
                                timeout, nullptr, FUTEX_BITSET_MATCH_ANY);
  return result == 0 || errno != ETIMEDOUT;
}

void wake_sleeper(SleepWord& word) {
  word.fetch_add(1, std::memory_order_acq_rel);
  ::syscall(SYS_futex, futex_address(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
#endif

}  // namespace

// The owner sets kWaiting before it checks for pending wakes and sleeps; a waker sets
// its bit first and looks at kWaiting after. One of the two sees the other (both change
// the same atomic), so either the owner finds the wake or the waker finds the owner
// waiting and notifies it. A wake that finds another wake pending notifies nobody: the
// owner either has not checked yet or was notified by that one.
//
// The notification: with a manual clock (and where there is no futex), under the mutex,
// which orders it after the owner's check; on Linux with a real-time clock, by bumping
// the sleep word that the owner read before it set kWaiting, so a bump that comes before
// the owner sleeps makes its sleep return at once.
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
#if defined(__linux__)
  SleepWord sleep_word{0};
#endif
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

[[gnu::hot]] void Waker::wake() const {
  if (!state_) return;
  State& s = *state_;
  const std::uint64_t before = s.bits.fetch_or(bit_, std::memory_order_acq_rel);
  if ((before & kWaiting) != 0 && (before & kPendingMask) == 0) notify_owner(s);
  if (s.on_wake) s.on_wake();
}

void Waker::wait() const {
  wait_until(kNoDeadline);
}

WakeReason Waker::wait_until(Instant deadline) const {
  return wait_tags_until(deadline) != 0 ? WakeReason::Woken : WakeReason::DeadlineReached;
}

[[gnu::hot]] void Waker::notify_owner(State& s) {
#if defined(__linux__)
  if (!s.manual_time) {
    wake_sleeper(s.sleep_word);
    return;
  }
#endif
  { std::lock_guard lock(s.mutex); }
  // Only the owner ever waits on the condition variable.
  s.cv.notify_one();
}

[[gnu::hot]] WakeTags Waker::wait_tags_until(Instant deadline) const {
  State& s = *state_;
  if ((s.bits.load(std::memory_order_acquire) & kPendingMask) != 0) return s.take_pending();
#if defined(__linux__)
  if (!s.manual_time) {
    for (;;) {
      const std::uint32_t seen = s.sleep_word.load(std::memory_order_acquire);
      if ((s.bits.fetch_or(kWaiting, std::memory_order_acq_rel) & kPendingMask) != 0) break;
      if (!sleep_on(s.sleep_word, seen, deadline)) break;
    }
    // Clears kWaiting with the wakes: a wake from now on finds nobody asleep.
    return s.take_pending();
  }
#endif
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

[[gnu::hot]] WakeTags Waker::poll_tags() const {
  State& s = *state_;
  if ((s.bits.load(std::memory_order_acquire) & kPendingMask) == 0) return 0;
  return s.take_pending();
}

const Clock& Waker::clock() const {
  return *state_->clock;
}

}  // namespace zarn::runtime
