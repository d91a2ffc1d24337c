/*
 * A bounded queue guarded by one mutex: send waits on not_full_ and receive waits on not_empty_.
 * close wakes both, so no thread stays blocked after it.
 */
#include "logging/log_queue.hpp"

namespace zarn::host {

bool LogQueue::send(LogMessage message) {
  std::unique_lock lock(mutex_);
  if (!closed_ && items_.size() >= capacity_) {
    // The blocked-sender count and the notify on changed_ let wait_for see a sender waiting here.
    ++blocked_senders_;
    changed_.notify_all();
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    --blocked_senders_;
  }
  if (closed_) return false;
  items_.push_back(std::move(message));
  // Notifying after the unlock lets the woken thread take the mutex at once.
  lock.unlock();
  not_empty_.notify_one();
  changed_.notify_all();
  return true;
}

std::optional<LogMessage> LogQueue::receive() {
  std::unique_lock lock(mutex_);
  not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
  if (closed_) return std::nullopt;
  LogMessage message = std::move(items_.front());
  items_.pop_front();
  lock.unlock();
  not_full_.notify_one();
  changed_.notify_all();
  return message;
}

void LogQueue::close() {
  std::deque<LogMessage> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // The swapped-out messages, with any stop's reply, are destroyed after the lock is released.
    dropped.swap(items_);
  }
  not_full_.notify_all();
  not_empty_.notify_all();
  changed_.notify_all();
}

std::size_t LogQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

bool LogQueue::wait_for(std::size_t size, std::size_t blocked_senders,
                        std::chrono::steady_clock::duration limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(
      lock, limit, [&] { return items_.size() == size && blocked_senders_ == blocked_senders; });
}

}  // namespace zarn::host
