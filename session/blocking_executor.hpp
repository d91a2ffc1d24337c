#pragma once

// The executor of the session's blocking jobs (device work, releases that wait for a
// capture thread, file writes): the host hands it the runtime's blocking pool; tests hand
// it an executor that runs jobs only when told.

#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "runtime/blocking_pool.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/task.hpp"

namespace zarn::host {

class BlockingExecutor {
 public:
  using Job = std::move_only_function<void(std::stop_token)>;

  virtual ~BlockingExecutor() = default;
  // Starts `job` on a blocking thread and returns at once. The stop token reports an
  // abort; a job that is aborted before it starts does not run.
  virtual runtime::JoinHandle<void> spawn(Job job) = 0;
};

// The runtime's blocking pool, which must outlive the executor.
class PoolExecutor final : public BlockingExecutor {
 public:
  explicit PoolExecutor(runtime::BlockingPool& pool) : pool_(pool) {}
  runtime::JoinHandle<void> spawn(Job job) override { return pool_.spawn(std::move(job)); }

 private:
  runtime::BlockingPool& pool_;
};

[[nodiscard]] inline runtime::JoinError job_panicked(std::string_view what) {
  return runtime::JoinError{runtime::JoinError::Kind::Panicked,
                            "blocking job panicked: " + std::string(what)};
}

// Runs a job with a result on `executor`. The handle's outcome is the job's value, a
// panic when it threw, or cancelled when it never ran.
template <class F>
requires std::invocable<F&, std::stop_token>
auto spawn_blocking(BlockingExecutor& executor, F job)
    -> runtime::JoinHandle<std::invoke_result_t<F&, std::stop_token>> {
  using R = std::invoke_result_t<F&, std::stop_token>;
  auto [sender, receiver] = runtime::OneShot<runtime::JoinResult<R>>::make();
  auto shared_sender =
      std::make_shared<runtime::OneShotSender<runtime::JoinResult<R>>>(std::move(sender));
  runtime::JoinHandle<void> inner =
      executor.spawn([job = std::move(job), shared_sender](std::stop_token stop) mutable {
        try {
          if constexpr (std::is_void_v<R>) {
            job(stop);
            shared_sender->complete(runtime::JoinResult<R>{});
          } else {
            shared_sender->complete(runtime::JoinResult<R>(job(stop)));
          }
        } catch (const std::exception& e) {
          shared_sender->complete(std::unexpected(job_panicked(e.what())));
        } catch (...) {
          shared_sender->complete(std::unexpected(job_panicked("unknown exception")));
        }
      });
  // A job that never runs releases the sender with the closure: the outcome is then
  // "cancelled".
  return runtime::JoinHandle<R>(inner.task(), std::move(receiver));
}

}  // namespace zarn::host
