/*
 * A bounded blocking queue of log messages shared by producer and consumer threads under one
 * mutex. `send` waits while the queue is full and `receive` waits while it is empty. `close` wakes
 * both sides, after which sends and receives fail at once.
 */
#include "host/log_queue.hpp"

namespace zarn::host {

bool LogQueue::send(LogMessage message) {
  std::unique_lock lock(mutex_);
  // Blocks the producer while `capacity_` items are queued; a close releases it with false, and
  // the message is not queued.
  not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
  if (closed_) return false;
  items_.push_back(std::move(message));
  // Unlocking before the notify lets the woken receiver take the mutex without waiting on this
  // thread.
  lock.unlock();
  not_empty_.notify_one();
  return true;
}

std::optional<LogMessage> LogQueue::receive() {
  std::unique_lock lock(mutex_);
  not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
  // After a close, receive returns nothing even if it was woken for an item.
  if (closed_) return std::nullopt;
  LogMessage message = std::move(items_.front());
  items_.pop_front();
  lock.unlock();
  not_full_.notify_one();
  return message;
}

void LogQueue::close() {
  // Queued messages are swapped out under the lock and destroyed after it is released, when
  // `dropped` leaves scope; they are never delivered.
  std::deque<LogMessage> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(items_);
  }
  not_full_.notify_all();
  not_empty_.notify_all();
}

std::size_t LogQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace zarn::host
