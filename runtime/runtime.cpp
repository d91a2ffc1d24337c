#include "runtime/runtime.hpp"

#include <fmt/format.h>

namespace zarn::runtime {

namespace detail {

std::string describe_exception(const std::exception_ptr& error) {
  if (!error) return "no outcome";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

namespace {

// The hint means different things to asio's two back ends, so it follows the back end
// (an I/O completion port or a reactor), not the operating system.
#if defined(ASIO_HAS_IOCP)
// The completion port's default: both workers may run handlers at once. A hint of 1
// would let only one worker run at a time.
constexpr int kConcurrencyHint = ASIO_CONCURRENCY_HINT_DEFAULT;
#else
// 1: what a worker posts while it runs (a resumed coroutine, a completed wait) stays on
// that worker instead of waking the other one; work from outside still wakes an idle
// worker, and the context stays fully thread-safe. Streaming a capture wakes the
// workers about 30 times a second instead of about 170.
constexpr int kConcurrencyHint = 1;
#endif

}  // namespace

RuntimeCore::RuntimeCore(std::string thread_name, ThreadStartHook on_thread_start)
    : pool_(BlockingPoolOptions{.thread_name = thread_name, .on_thread_start = on_thread_start}),
      thread_name_(std::move(thread_name)),
      on_thread_start_(std::move(on_thread_start)) {
  context_.emplace(kConcurrencyHint);
  work_.emplace(context_->get_executor());
}

RuntimeCore::~RuntimeCore() {
  // Shutdown has joined or let go of every worker; nothing is left to wait for.
  tasks_.clear();
  work_.reset();
}

core::Result<void> RuntimeCore::start(std::size_t worker_count) {
  std::lock_guard lock(mutex_);  // held until every worker has its slot
  threads_.reserve(worker_count);
  exited_.assign(worker_count, false);
  for (std::size_t i = 0; i < worker_count; ++i) {
    try {
      threads_.emplace_back([self = shared_from_this(), i] { self->worker_main(i); });
    } catch (const std::system_error& e) {
      exited_.resize(i);  // only the workers that run
      return core::fail(fmt::format("could not start runtime worker thread: {}", e.what()));
    }
  }
  return {};
}

void RuntimeCore::worker_main(std::size_t index) {
  if (on_thread_start_) on_thread_start_(thread_name_);
  for (;;) {
    try {
      context_->run();
      break;
    } catch (...) {
      // A plain handler threw (spawned coroutines never let exceptions out). The
      // others still need this worker, so it goes on serving them.
    }
  }
  bool last_let_go = false;
  {
    std::lock_guard lock(mutex_);
    exited_[index] = true;
    ++exited_count_;
    exited_cv_.notify_all();
    // A worker that shutdown let go ends later: the last one cleans up the context.
    last_let_go = workers_released_ && exited_count_ == exited_.size();
  }
  if (last_let_go) drop_context();
}

void RuntimeCore::drop_context() {
  std::unordered_map<std::uint64_t, Entry> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks = std::move(tasks_);
    tasks_.clear();
  }
  tasks.clear();  // strands go before their context
  // Pending coroutines are destroyed here; their completions settle them as cancelled.
  context_.reset();
}

std::shared_ptr<SpawnedTask> RuntimeCore::register_task(
    const std::shared_ptr<TaskControl>& control) {
  std::shared_ptr<SpawnedTask> spawned;
  {
    std::lock_guard lock(mutex_);
    if (shutting_down_) return nullptr;
    spawned = std::make_shared<SpawnedTask>(*context_);
    tasks_.emplace(control->id(), Entry{spawned, control});
  }
  control->set_canceller([weak = weak_from_this(), id = control->id()] {
    if (auto core = weak.lock()) core->cancel(id);
  });
  return spawned;
}

void RuntimeCore::task_done(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  tasks_.erase(id);
}

void RuntimeCore::cancel(std::uint64_t id) {
  std::shared_ptr<SpawnedTask> spawned;
  {
    std::lock_guard lock(mutex_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return;
    spawned = it->second.spawned;
  }
  auto strand = spawned->strand;
  asio::post(strand, [spawned = std::move(spawned)] {
    spawned->signal.emit(asio::cancellation_type::terminal);
  });
}

void RuntimeCore::shutdown(Duration grace) {
  const Instant deadline = saturating_add(SteadyClock::now(), grace);
  std::vector<std::shared_ptr<TaskControl>> live;
  {
    std::lock_guard lock(mutex_);
    if (shutting_down_) return;
    shutting_down_ = true;
    for (const auto& [id, entry] : tasks_) {
      if (auto control = entry.control.lock()) live.push_back(std::move(control));
    }
  }
  for (const auto& control : live) control->abort();
  live.clear();
  pool_.shutdown();
  work_.reset();  // the workers end once no task is left

  std::vector<std::thread> threads;
  bool all_ended = false;
  {
    std::unique_lock lock(mutex_);
    all_ended = detail::wait_until(exited_cv_, lock, deadline,
                                   [&] { return exited_count_ == exited_.size(); });
    if (!all_ended) context_->stop();
    threads = std::move(threads_);
    threads_.clear();
    for (std::size_t i = 0; i < threads.size(); ++i) {
      // Join the ended workers; let the busy ones go, never wait for ever.
      if (exited_[i]) {
        threads[i].join();
      } else {
        threads[i].detach();
      }
    }
    workers_released_ = true;
  }
  // The blocking threads get what is left of the same grace: a job finishing a release
  // (of an audio stream, say) ends before the process does, and every thread that ended
  // is joined, so that none is still winding down when the process ends.
  (void)pool_.wait_for_threads_until(deadline);
  if (all_ended) drop_context();
}

}  // namespace detail

core::Result<Runtime> Runtime::build(std::size_t worker_count, std::string thread_name,
                                     ThreadStartHook on_thread_start) {
  if (worker_count == 0) return core::fail("a runtime needs at least one worker thread");
  std::shared_ptr<detail::RuntimeCore> core;
  try {
    core =
        std::make_shared<detail::RuntimeCore>(std::move(thread_name), std::move(on_thread_start));
  } catch (const std::exception& e) {
    return core::fail(fmt::format("could not create the runtime: {}", e.what()));
  }
  if (auto started = core->start(worker_count); !started) {
    core->shutdown(Duration::zero());
    return std::unexpected(std::move(started.error()));
  }
  return Runtime(std::move(core));
}

Runtime& Runtime::operator=(Runtime&& other) noexcept {
  if (this != &other) {
    if (core_) core_->shutdown(kDropGrace);
    core_ = std::move(other.core_);
  }
  return *this;
}

Runtime::~Runtime() {
  if (core_) core_->shutdown(kDropGrace);
}

asio::any_io_executor Runtime::executor() const {
  return core_->context().get_executor();
}

void Runtime::shutdown(Duration grace) {
  core_->shutdown(grace);
}

}  // namespace zarn::runtime
