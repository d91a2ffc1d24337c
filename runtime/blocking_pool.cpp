#include "runtime/blocking_pool.hpp"

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace zarn::runtime {

// A pool thread: its handle, and whether its body has returned (it is then only
// ending, and a join returns at once).
struct BlockingPool::Worker {
  std::thread thread;
  bool ended = false;
};

struct BlockingPool::State {
  explicit State(BlockingPoolOptions o) : options(std::move(o)) {}
  ~State() {
    // The last holder is a pool thread or the pool: let every thread still known go.
    for (Worker& worker : workers) {
      if (worker.thread.joinable()) worker.thread.detach();
    }
  }

  const BlockingPoolOptions options;
  mutable std::mutex mutex;
  std::condition_variable cv;            // idle threads wait here
  std::condition_variable thread_ended;  // a thread has ended
  std::deque<Job> queue;
  std::size_t threads = 0;   // alive
  std::size_t idle = 0;      // waiting for a job and not yet called
  std::size_t notified = 0;  // called by a spawn, not yet woken
  bool shut_down = false;
  std::list<Worker> workers;  // stable addresses: each thread marks its own entry

  // Takes the workers whose body has returned out of the list, to be joined outside
  // the lock.
  std::list<Worker> take_ended() {
    std::list<Worker> ended;
    for (auto it = workers.begin(); it != workers.end();) {
      auto next = std::next(it);
      if (it->ended) ended.splice(ended.end(), workers, it);
      it = next;
    }
    return ended;
  }

  // Outside the lock: each of them returns at once, its body having returned.
  static void join_all(std::list<Worker>& ended) {
    for (Worker& worker : ended) {
      if (worker.thread.joinable()) worker.thread.join();
    }
  }
};

BlockingPool::BlockingPool(BlockingPoolOptions options)
    : state_(std::make_shared<State>(std::move(options))) {}

BlockingPool::~BlockingPool() {
  shutdown();
}

void BlockingPool::run(Job& job, JobCall call, std::string_view reason) {
  job.body(call, *job.control, reason);  // marks the task finished
  job.body = nullptr;
}

void BlockingPool::submit(Job job) {
  std::unique_lock lock(state_->mutex);
  if (state_->shut_down) {
    lock.unlock();
    run(job, JobCall::Cancel);
    return;
  }
  state_->queue.push_back(std::move(job));
  if (state_->idle > 0) {
    // An idle thread takes it; count it as called so no second spawn relies on it.
    --state_->idle;
    ++state_->notified;
    state_->cv.notify_one();
    return;
  }
  if (state_->threads >= state_->options.max_threads) return;  // a busy thread takes it later
  ++state_->threads;
  // Threads that ended since the last spawn are joined here, outside the lock.
  std::list<Worker> ended = state_->take_ended();
  std::optional<Job> refused;
  std::string refusal;
  try {
    // Under the lock: the thread marks its entry only once it has the lock.
    Worker& worker = state_->workers.emplace_back();
    worker.thread = std::thread(thread_main, state_, &worker);
  } catch (const std::system_error& e) {
    state_->workers.pop_back();
    --state_->threads;
    // With no thread at all to run it, refuse it rather than leave it waiting for ever;
    // otherwise a living thread takes it when it comes free.
    if (state_->threads == 0) {
      refused = std::move(state_->queue.back());
      state_->queue.pop_back();
      refusal = e.what();
    }
  }
  lock.unlock();
  State::join_all(ended);
  if (refused) run(*refused, JobCall::Refuse, refusal);
}

void BlockingPool::thread_main(std::shared_ptr<State> state, Worker* self) {
  if (state->options.on_thread_start) state->options.on_thread_start(state->options.thread_name);
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (!state->queue.empty()) {
      Job job = std::move(state->queue.front());
      state->queue.pop_front();
      lock.unlock();
      run(job, job.control->abort_requested() ? JobCall::Cancel : JobCall::Run);
      job = Job{};
      lock.lock();
      continue;
    }
    if (state->shut_down) break;
    ++state->idle;
    state->cv.wait_for(lock, state->options.keep_alive,
                       [&] { return state->notified > 0 || state->shut_down; });
    if (state->notified > 0) {
      // A spawn already took this thread off the idle count.
      --state->notified;
      continue;
    }
    --state->idle;
    if (state->queue.empty()) break;  // kept alive long enough, or shut down
  }
  self->ended = true;
  --state->threads;
  state->thread_ended.notify_all();
}

void BlockingPool::shutdown() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->shut_down = true;
    dropped = std::move(state_->queue);
    state_->queue.clear();
  }
  state_->cv.notify_all();
  for (Job& job : dropped) run(job, JobCall::Cancel);
}

void BlockingPool::wait_for_threads() const {
  std::unique_lock lock(state_->mutex);
  state_->thread_ended.wait(lock, [&] { return state_->threads == 0; });
}

bool BlockingPool::wait_for_threads_until(Instant deadline) {
  std::unique_lock lock(state_->mutex);
  const bool all_ended = detail::wait_until(state_->thread_ended, lock, deadline,
                                            [&] { return state_->threads == 0; });
  std::list<Worker> ended = state_->take_ended();
  lock.unlock();
  State::join_all(ended);
  return all_ended;
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

std::size_t BlockingPool::idle_thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle;
}

}  // namespace zarn::runtime
