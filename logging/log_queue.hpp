#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace zarn::host {

// The queue between every thread that logs and the thread "zarn-file-log".
inline constexpr std::size_t kLogQueueCapacity = 1024;

// One formatted line, newline included.
struct LogLine {
  std::string bytes;
};
// Asks the writer to flush and end; it answers on the reply once every item queued
// before has been written.
struct LogStop {
  std::shared_ptr<std::promise<void>> reply;
};
using LogMessage = std::variant<LogLine, LogStop>;

// A bounded first-in first-out queue of log messages: many senders, one receiver.
class LogQueue {
 public:
  explicit LogQueue(std::size_t capacity = kLogQueueCapacity) : capacity_(capacity) {}

  // Blocks while the queue is full; false (the message dropped) once it is closed.
  bool send(LogMessage message);
  // Blocks while the queue is empty; none once it is closed.
  std::optional<LogMessage> receive();
  // Closes the queue from the receiving side: queued and later messages are dropped and
  // blocked senders return.
  void close();
  std::size_t size() const;

  // Waits until `size` messages are queued while `blocked_senders` senders wait for
  // room, or until `limit` has passed; whether that state was seen. Lets a caller (a
  // test) know where the threads around the queue stand without polling.
  bool wait_for(std::size_t size, std::size_t blocked_senders,
                std::chrono::steady_clock::duration limit) const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  mutable std::condition_variable changed_;  // any change that wait_for looks at
  std::deque<LogMessage> items_;
  std::size_t blocked_senders_ = 0;
  bool closed_ = false;
};

}  // namespace zarn::host
