#pragma once

// Checks that an object is used on one thread only, in builds with assertions (debug
// builds, the sanitizer build among them). The first check binds the checker to the
// calling thread; a later check on any other thread prints where it happened and stops
// the process. Builds without assertions check nothing and cost nothing.
//
//   struct Session { runtime::ThreadChecker loop_thread; ... };
//   session.loop_thread.check();   // at the entry of everything that touches the state

#include <atomic>
#include <source_location>
#include <thread>

namespace zarn::runtime {

#ifdef NDEBUG
inline constexpr bool kThreadChecksEnabled = false;
#else
inline constexpr bool kThreadChecksEnabled = true;
#endif

class ThreadChecker {
 public:
  ThreadChecker() = default;
  // A moved object stays bound to its thread.
  ThreadChecker(const ThreadChecker& other) : owner_(other.owner_.load()) {}
  ThreadChecker& operator=(const ThreadChecker& other) {
    owner_.store(other.owner_.load());
    return *this;
  }

  void check(std::source_location where = std::source_location::current()) const {
    if constexpr (kThreadChecksEnabled) check_now(where);
  }

 private:
  void check_now(std::source_location where) const;

  mutable std::atomic<std::thread::id> owner_{};
};

}  // namespace zarn::runtime
