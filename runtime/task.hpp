#pragma once

// Handles of running work: a job on the blocking pool or a coroutine on the runtime.
//
// `TaskHandle` (copyable) identifies a task and can abort it; `JoinHandle<T>`
// (move-only) also receives its outcome. Releasing a handle neither waits for the task
// nor aborts it.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "runtime/clock.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/waker.hpp"

namespace zarn::runtime {

// Why a task gave no value.
struct JoinError {
  enum class Kind : std::uint8_t {
    Cancelled,  // aborted before it could finish, or dropped by a shut-down runtime
    Panicked,   // ended by an exception
  };
  Kind kind;
  std::string text;  // "task 7 was cancelled", "task 7 panicked: <what>"

  JoinError(Kind k, std::string t) : kind(k), text(std::move(t)) {}

  [[nodiscard]] static JoinError cancelled(std::uint64_t task_id);
  [[nodiscard]] static JoinError panicked(std::uint64_t task_id, std::string_view what);
  // No thread could be started to run it.
  [[nodiscard]] static JoinError not_started(std::uint64_t task_id, std::string_view reason);
};

template <class T>
using JoinResult = std::expected<T, JoinError>;

// The shared control block of one task. Used by the pool and the runtime; users go
// through TaskHandle.
class TaskControl {
 public:
  TaskControl();

  std::uint64_t id() const { return id_; }
  bool finished() const { return finished_.load(std::memory_order_acquire); }
  bool abort_requested() const { return stop_.stop_requested(); }
  // The token a blocking job checks to end early when aborted.
  std::stop_token stop_token() const { return stop_.get_token(); }

  // Requests the stop and runs the canceller (again at each call, so a coroutine that
  // ignored one cancellation gets another); never waits. Any thread.
  void abort();
  void mark_finished() { finished_.store(true, std::memory_order_release); }
  // Installed before the handle is handed out.
  void set_canceller(std::function<void()> canceller);

 private:
  const std::uint64_t id_;
  std::atomic<bool> finished_{false};
  std::stop_source stop_;
  std::mutex mutex_;
  std::function<void()> canceller_;
};

class TaskHandle {
 public:
  TaskHandle() = default;  // no task: id 0, finished, abort does nothing
  explicit TaskHandle(std::shared_ptr<TaskControl> control) : control_(std::move(control)) {}

  // Unique within the process; never 0 for a real task.
  std::uint64_t id() const { return control_ ? control_->id() : 0; }
  // True once the task has ended: nothing of it runs any more, what it held is released
  // and its outcome is delivered (or about to be: once a join handle has the outcome,
  // finished() is true).
  bool finished() const { return !control_ || control_->finished(); }
  // Asks the task to stop and returns at once. A coroutine is cancelled at its current
  // or next wait; a blocking job that has not started is skipped, one that runs sees
  // its stop token set (blocking work is never interrupted). No effect once finished.
  void abort() const {
    if (control_) control_->abort();
  }
  bool abort_requested() const { return control_ && control_->abort_requested(); }

 private:
  std::shared_ptr<TaskControl> control_;
};

template <class T = void>
class JoinHandle {
 public:
  JoinHandle() = default;  // no task: try_join gives Cancelled
  JoinHandle(TaskHandle task, OneShotReceiver<JoinResult<T>> outcome)
      : task_(std::move(task)), outcome_(std::move(outcome)) {}

  const TaskHandle& task() const { return task_; }
  std::uint64_t id() const { return task_.id(); }
  bool finished() const { return task_.finished(); }
  void abort() const { task_.abort(); }

  // The outcome once the task has ended, handed out once; nothing while it runs.
  [[nodiscard]] std::optional<JoinResult<T>> try_join() { return settle(outcome_.try_take()); }
  // Waits for the outcome.
  [[nodiscard]] JoinResult<T> join() { return *settle(outcome_.wait()); }
  // Waits for the outcome until the real-time `deadline`; nothing when it passes first.
  [[nodiscard]] std::optional<JoinResult<T>> join_until(Instant deadline) {
    return settle(outcome_.wait_until(deadline));
  }

  // Wakes `waker` when the outcome is ready (at once when it is already).
  void attach_waker(Waker waker) { outcome_.attach_waker(std::move(waker)); }
  void detach_waker() { outcome_.detach_waker(); }

  // The cell the outcome arrives in, for asynchronous waits.
  OneShotReceiver<JoinResult<T>>& outcome() { return outcome_; }

 private:
  [[nodiscard]] std::optional<JoinResult<T>> settle(OneShotResult<JoinResult<T>> r) const {
    switch (r.status) {
      case OneShotStatus::Pending:
      case OneShotStatus::TimedOut:
        return std::nullopt;
      case OneShotStatus::Completed:
        if (r.value) return std::move(*r.value);
        break;
      case OneShotStatus::Released:
        break;
    }
    // Released without an outcome (the task was dropped), or taken before.
    return JoinResult<T>(std::unexpected(JoinError::cancelled(id())));
  }

  TaskHandle task_;
  OneShotReceiver<JoinResult<T>> outcome_;
};

}  // namespace zarn::runtime
