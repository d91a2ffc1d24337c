#include "runtime/blocking_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace zarn::runtime {

struct BlockingPool::State {
  explicit State(BlockingPoolOptions o) : options(std::move(o)) {}

  const BlockingPoolOptions options;
  mutable std::mutex mutex;
  std::condition_variable cv;            // idle threads wait here
  std::condition_variable thread_ended;  // a thread has ended
  std::deque<Job> queue;
  std::size_t threads = 0;   // alive
  std::size_t idle = 0;      // waiting for a job and not yet called
  std::size_t notified = 0;  // called by a spawn, not yet woken
  bool shut_down = false;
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
  try {
    std::thread(thread_main, state_).detach();
  } catch (const std::system_error& e) {
    --state_->threads;
    if (state_->threads > 0) return;  // a living thread takes it when it comes free
    // No thread at all can run it: refuse it rather than leave it waiting for ever.
    Job refused = std::move(state_->queue.back());
    state_->queue.pop_back();
    lock.unlock();
    run(refused, JobCall::Refuse, e.what());
  }
}

void BlockingPool::thread_main(std::shared_ptr<State> state) {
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

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

std::size_t BlockingPool::idle_thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle;
}

}  // namespace zarn::runtime
