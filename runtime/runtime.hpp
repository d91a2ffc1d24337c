#pragma once

// The asynchronous runtime: an asio io_context run by N named worker threads, for
// coroutines (sockets, timers, name lookups), plus a blocking pool for work that
// blocks.
//
//   auto runtime = Runtime::build(2, "zarn-runtime", platform::set_current_thread_name);
//   JoinHandle<int> task = runtime->spawn(some_coroutine());
//   task.abort();                       // cancelled at its current or next wait
//   runtime->shutdown(std::chrono::milliseconds(100));
//
// Each spawned coroutine runs on a strand of its own, so its steps never run
// concurrently with one another (or with its cancellation). Waits of other parties
// are races against timers (see async_wait.hpp), never sleeps.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "runtime/asio.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/clock.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/task.hpp"

namespace zarn::runtime {

namespace detail {

// What the runtime keeps per spawned coroutine: the strand it runs on and the signal
// its abort is emitted on.
struct SpawnedTask {
  explicit SpawnedTask(asio::io_context& context) : strand(asio::make_strand(context)) {}

  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal signal;  // emitted on the strand only
};

class RuntimeCore : public std::enable_shared_from_this<RuntimeCore> {
 public:
  RuntimeCore(std::string thread_name, ThreadStartHook on_thread_start);
  ~RuntimeCore();

  [[nodiscard]] core::Result<void> start(std::size_t worker_count);
  void shutdown(Duration grace);

  // The context; only before shutdown has ended.
  asio::io_context& context() { return *context_; }
  BlockingPool& pool() { return pool_; }

  // Registers a coroutine about to be spawned and installs its canceller; null once
  // the runtime is shutting down.
  std::shared_ptr<SpawnedTask> register_task(const std::shared_ptr<TaskControl>& control);
  void task_done(std::uint64_t id);

 private:
  struct Entry {
    std::shared_ptr<SpawnedTask> spawned;
    std::weak_ptr<TaskControl> control;
  };

  void cancel(std::uint64_t id);
  void worker_main(std::size_t index);
  // Destroys the context once no worker runs it, dropping the tasks that never ended.
  void drop_context();

  // Declared first so that it is destroyed last: everything below may hold handlers,
  // strands or work of it. Destroyed once shutdown has begun and the last worker has
  // ended, which drops the coroutines that never ended (they settle as cancelled).
  std::optional<asio::io_context> context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  BlockingPool pool_;
  const std::string thread_name_;
  const ThreadStartHook on_thread_start_;

  std::mutex mutex_;
  std::condition_variable exited_cv_;
  std::vector<std::thread> threads_;
  std::vector<bool> exited_;
  std::size_t exited_count_ = 0;
  bool shutting_down_ = false;
  bool workers_released_ = false;  // shutdown has joined or let go of every worker
  std::unordered_map<std::uint64_t, Entry> tasks_;
};

// Runs a spawned coroutine and turns its end into an outcome. (The optional only
// lets the outcome pass through co_spawn, which needs a default value.)
template <class T>
[[nodiscard]] asio::awaitable<std::optional<JoinResult<T>>> run_task(
    asio::awaitable<T> body, std::shared_ptr<TaskControl> control) {
  const std::uint64_t id = control->id();
  std::optional<JoinResult<T>> outcome;
  if (control->abort_requested()) {  // aborted before it started
    outcome.emplace(std::unexpected(JoinError::cancelled(id)));
    co_return outcome;
  }
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      outcome.emplace();
    } else {
      outcome.emplace(co_await std::move(body));
    }
  } catch (const std::exception& e) {
    outcome.emplace(std::unexpected(
        control->abort_requested() ? JoinError::cancelled(id) : JoinError::panicked(id, e.what())));
  } catch (...) {
    outcome.emplace(std::unexpected(control->abort_requested()
                                        ? JoinError::cancelled(id)
                                        : JoinError::panicked(id, "unknown exception")));
  }
  co_return outcome;
}

std::string describe_exception(const std::exception_ptr& error);

// The completion handler of a spawned coroutine: marks the task finished and delivers
// its outcome. Destroyed without being called (the runtime went away with the task
// still pending), it settles the task as cancelled.
template <class T>
class TaskCompletion {
 public:
  TaskCompletion(std::shared_ptr<SpawnedTask> spawned, std::shared_ptr<TaskControl> control,
                 OneShotSender<JoinResult<T>> sender, std::weak_ptr<RuntimeCore> core)
      : spawned_(std::move(spawned)),
        control_(std::move(control)),
        sender_(std::move(sender)),
        core_(std::move(core)) {}
  TaskCompletion(TaskCompletion&&) noexcept = default;
  TaskCompletion& operator=(TaskCompletion&&) = delete;
  ~TaskCompletion() { finish(); }

  void operator()(std::exception_ptr error, std::optional<JoinResult<T>> outcome) {
    if (error || !outcome) {
      outcome.emplace(
          std::unexpected(JoinError::panicked(control_->id(), describe_exception(error))));
    }
    // The coroutine's frame is torn down after this handler returns, on the same strand,
    // and it still refers to the cancellation signal: release that only afterwards.
    auto strand = spawned_->strand;
    asio::post(strand, [spawned = std::move(spawned_)] {});
    control_->mark_finished();  // before anyone can see the outcome
    sender_.complete(std::move(*outcome));
    finish();
  }

 private:
  void finish() {
    if (!control_) return;
    control_->mark_finished();
    sender_.release();  // not completed: the task was dropped unrun, so it is cancelled
    if (auto core = core_.lock()) core->task_done(control_->id());
    control_.reset();
    spawned_.reset();
  }

  std::shared_ptr<SpawnedTask> spawned_;
  std::shared_ptr<TaskControl> control_;
  OneShotSender<JoinResult<T>> sender_;
  std::weak_ptr<RuntimeCore> core_;
};

// A coroutine's value or exception, carried out of the runtime by block_on.
template <class T>
struct Captured {
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
};

template <class T>
asio::awaitable<Captured<T>> capture(asio::awaitable<T> task) {
  Captured<T> captured;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      captured.value.emplace();
    } else {
      captured.value.emplace(co_await std::move(task));
    }
  } catch (...) {
    captured.error = std::current_exception();
  }
  co_return captured;
}

}  // namespace detail

class Runtime {
 public:
  // How long the destructor lets tasks end when shutdown was not called.
  static constexpr Duration kDropGrace = std::chrono::seconds(1);

  // Starts `worker_count` (at least 1) threads named `thread_name`, each calling
  // `on_thread_start` first; the blocking pool's threads get the same name and hook.
  [[nodiscard]] static core::Result<Runtime> build(std::size_t worker_count,
                                                   std::string thread_name,
                                                   ThreadStartHook on_thread_start = {});

  Runtime(Runtime&&) noexcept = default;
  Runtime& operator=(Runtime&& other) noexcept;
  ~Runtime();

  asio::any_io_executor executor() const;
  BlockingPool& blocking_pool() const { return core_->pool(); }

  // Runs `task` on the workers. Any thread. After shutdown the task never runs and
  // ends as cancelled.
  template <class T>
  JoinHandle<T> spawn(asio::awaitable<T> task) {
    auto [sender, receiver] = OneShot<JoinResult<T>>::make();
    auto control = std::make_shared<TaskControl>();
    TaskHandle handle(control);
    std::shared_ptr<detail::SpawnedTask> spawned = core_ ? core_->register_task(control) : nullptr;
    if (!spawned) {
      sender.complete(std::unexpected(JoinError::cancelled(control->id())));
      control->mark_finished();
      return JoinHandle<T>(std::move(handle), std::move(receiver));
    }
    auto slot = spawned->signal.slot();
    auto strand = spawned->strand;
    asio::co_spawn(
        strand, detail::run_task<T>(std::move(task), control),
        asio::bind_cancellation_slot(slot, detail::TaskCompletion<T>(std::move(spawned), control,
                                                                     std::move(sender), core_)));
    return JoinHandle<T>(std::move(handle), std::move(receiver));
  }

  // Runs `job` on the blocking pool (see BlockingPool::spawn).
  template <class F>
  auto spawn_blocking(F job) {
    return blocking_pool().spawn(std::move(job));
  }

  // Runs `task` on the workers and waits for it on the calling thread, which must not
  // be a worker. Returns its value or rethrows its exception; throws std::runtime_error
  // when the runtime shuts down first.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    JoinResult<detail::Captured<T>> outcome = spawn(detail::capture(std::move(task))).join();
    if (!outcome) throw std::runtime_error(outcome.error().text);
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
  }

  // Aborts every task, stops taking new ones and lets the workers end; returns within
  // `grace`. Workers still busy then are stopped and let go, never joined. Tasks that
  // have not ended are dropped and end as cancelled. Queued blocking jobs are
  // cancelled; running ones run on. Calls after the first return at once.
  void shutdown(Duration grace);

 private:
  explicit Runtime(std::shared_ptr<detail::RuntimeCore> core) : core_(std::move(core)) {}

  std::shared_ptr<detail::RuntimeCore> core_;
};

}  // namespace zarn::runtime
