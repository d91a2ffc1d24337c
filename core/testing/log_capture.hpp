#pragma once

// Test helper: records the log events emitted while a LogCapture lives, at every
// level and target. The first capture installs a forwarding sink for the rest of the
// test process; a process whose sink is the real pipeline cannot capture.

#include <mutex>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace zarn::core::testing {

struct LogRecord {
  log::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // name, value text

  // "message name=value ..." as the line shows it after the target.
  std::string text() const;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // The records with this message, in order.
  std::vector<LogRecord> find(std::string_view message) const;
  // Every record's text joined by newlines, to search for texts that must not appear.
  std::string all_text() const;

  void add(LogRecord record);

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

}  // namespace zarn::core::testing
