#pragma once

// A pool of threads for blocking work (device calls, file writes, name lookups).
//
// The pool grows: a job may wait for another job, so a job never waits for a free
// thread while another can be started; idle threads stay for `keep_alive` and then end.
// Threads are detached: the pool is never joined, and a job stuck in a blocking call
// cannot hold up the process's exit.
//
//   JoinHandle<Inventory> job = pool.spawn([](std::stop_token stop) { ... });
//
// A job takes no argument or a std::stop_token, which reports its abort: blocking work
// is never interrupted, the job checks the token between its steps.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "runtime/clock.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/task.hpp"

namespace zarn::runtime {

// Called first on every thread the pool or the runtime starts, with its name (the
// caller names the thread for the platform, e.g. platform::set_current_thread_name).
using ThreadStartHook = std::function<void(std::string_view name)>;

struct BlockingPoolOptions {
  std::string thread_name = "zarn-blocking";
  ThreadStartHook on_thread_start{};
  Duration keep_alive = std::chrono::seconds(10);
  // Beyond this many threads, jobs wait in line for a thread to come free.
  std::size_t max_threads = 512;
};

namespace detail {

template <class F>
struct JobResult {
  using type = std::invoke_result_t<F&>;
};
template <class F>
requires std::invocable<F&, std::stop_token>
struct JobResult<F> {
  using type = std::invoke_result_t<F&, std::stop_token>;
};

// Runs a job, turning an escaping exception into a panicked outcome.
template <class R, class F>
[[nodiscard]] JoinResult<R> run_job(F& job, const TaskControl& control) {
  try {
    auto call = [&]() -> R {
      if constexpr (std::invocable<F&, std::stop_token>) {
        return std::invoke(job, control.stop_token());
      } else {
        return std::invoke(job);
      }
    };
    if constexpr (std::is_void_v<R>) {
      call();
      return {};
    } else {
      return call();
    }
  } catch (const std::exception& e) {
    return std::unexpected(JoinError::panicked(control.id(), e.what()));
  } catch (...) {
    return std::unexpected(JoinError::panicked(control.id(), "unknown exception"));
  }
}

}  // namespace detail

class BlockingPool {
 public:
  explicit BlockingPool(BlockingPoolOptions options = {});
  // Shuts the pool down (see shutdown); never waits for a thread.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job` and starts a thread for it unless an idle one takes it. Any thread.
  template <class F>
  auto spawn(F job) -> JoinHandle<typename detail::JobResult<F>::type> {
    using R = typename detail::JobResult<F>::type;
    auto [sender, receiver] = OneShot<JoinResult<R>>::make();
    auto control = std::make_shared<TaskControl>();
    TaskHandle handle(control);
    submit(Job{control, [job = std::optional<F>(std::move(job)), sender = std::move(sender)](
                            JobCall call, TaskControl& task, std::string_view reason) mutable {
                 std::optional<JoinResult<R>> outcome;
                 switch (call) {
                   case JobCall::Run:
                     outcome.emplace(detail::run_job<R>(*job, task));
                     break;
                   case JobCall::Cancel:
                     outcome.emplace(std::unexpected(JoinError::cancelled(task.id())));
                     break;
                   case JobCall::Refuse:
                     outcome.emplace(std::unexpected(JoinError::not_started(task.id(), reason)));
                     break;
                 }
                 // What the job holds is released, and the task counts as finished,
                 // before anyone can see its outcome.
                 job.reset();
                 task.mark_finished();
                 sender.complete(std::move(*outcome));
               }});
    return JoinHandle<R>(std::move(handle), std::move(receiver));
  }

  // Stops taking jobs: queued jobs that have not started end as cancelled, later
  // spawns are cancelled at once, idle threads end. Running jobs run on to their end;
  // nothing waits for them.
  void shutdown();

  // After shutdown: waits until every thread has ended, so every job that ran has
  // returned. A job that never returns keeps this waiting.
  void wait_for_threads() const;
  // After shutdown: waits until every thread has ended or `deadline` has passed, then
  // joins the threads that have ended, so that none of them is still winding down when
  // the process ends; threads still running a job are left to it. True when none is.
  bool wait_for_threads_until(Instant deadline);

  std::size_t thread_count() const;       // threads alive (busy or idle)
  std::size_t idle_thread_count() const;  // threads waiting for a job

 private:
  enum class JobCall : std::uint8_t { Run, Cancel, Refuse };
  struct Job {
    std::shared_ptr<TaskControl> control;
    std::move_only_function<void(JobCall, TaskControl&, std::string_view)> body;
  };
  struct State;

  void submit(Job job);
  static void run(Job& job, JobCall call, std::string_view reason = {});
  struct Worker;
  static void thread_main(std::shared_ptr<State> state, Worker* self);

  std::shared_ptr<State> state_;
};

}  // namespace zarn::runtime
