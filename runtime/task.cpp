/*
 * Builds the error text a failed join carries and implements a task's shared control block. A
 * process-wide counter gives each control its id. abort requests the stop, then runs the installed
 * canceller outside the lock.
 */
#include "runtime/task.hpp"

#include <fmt/format.h>

namespace zarn::runtime {

namespace {

// Starts at 1, so a real task never gets id 0, the id TaskHandle reports when it has no task.
std::atomic<std::uint64_t> next_task_id{1};

}  // namespace

JoinError JoinError::cancelled(std::uint64_t task_id) {
  return JoinError{Kind::Cancelled, fmt::format("task {} was cancelled", task_id)};
}

JoinError JoinError::panicked(std::uint64_t task_id, std::string_view what) {
  return JoinError{Kind::Panicked, fmt::format("task {} panicked: {}", task_id, what)};
}

// Carries Kind::Cancelled; only the text tells it apart from an abort.
JoinError JoinError::not_started(std::uint64_t task_id, std::string_view reason) {
  return JoinError{
      Kind::Cancelled,
      fmt::format("task {} was cancelled: no thread could run it ({})", task_id, reason)};
}

TaskControl::TaskControl() : id_(next_task_id.fetch_add(1, std::memory_order_relaxed)) {}

void TaskControl::abort() {
  if (finished()) return;
  stop_.request_stop();
  // The canceller is copied under the lock and called after the lock is released. A canceller that
  // calls abort or set_canceller again then does not block on this non-recursive mutex.
  std::function<void()> canceller;
  {
    std::lock_guard lock(mutex_);
    canceller = canceller_;
  }
  if (canceller) canceller();
}

void TaskControl::set_canceller(std::function<void()> canceller) {
  std::lock_guard lock(mutex_);
  canceller_ = std::move(canceller);
}

}  // namespace zarn::runtime
