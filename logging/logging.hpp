#pragma once

// The process-wide logging pipeline: the level filter from ZARN_TAVREL_LOG, the fixed
// target filter, the line format, the queue to the thread "zarn-file-log" and the log
// file "zarn-tavrel.log" with its rotation. Logging never writes to standard output or
// standard error; without a log file every event is discarded.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>

#include "core/log.hpp"
#include "core/os_string.hpp"
#include "logging/log_filter.hpp"
#include "logging/log_queue.hpp"
#include "logging/rotating_log_file.hpp"

namespace zarn::host {

inline constexpr std::string_view kLogDirVariable = "ZARN_TAVREL_LOG_DIR";
inline constexpr std::string_view kLogWriterThreadName = "zarn-file-log";
// How long the stop at exit waits for the writer to confirm.
inline constexpr std::chrono::seconds kLogStopWait{1};

// Owns a sending end of the log queue and the writer thread; exists only when a log
// file was opened. Its release stops the writer (stop_log_writer): every line queued
// before is written first, waiting at most 1 s for the writer to confirm.
class LogGuard {
 public:
  LogGuard(std::shared_ptr<LogQueue> queue, std::thread writer)
      : queue_(std::move(queue)), writer_(std::move(writer)) {}
  LogGuard(LogGuard&&) noexcept = default;
  LogGuard& operator=(LogGuard&& other) noexcept;
  LogGuard(const LogGuard&) = delete;
  LogGuard& operator=(const LogGuard&) = delete;
  ~LogGuard();

 private:
  std::shared_ptr<LogQueue> queue_;
  std::thread writer_;
};

// Sends a stop to the writer and waits up to 1 s for its reply, then releases the
// queue. A writer that replied has nothing left but to end: it is joined, so that the
// process ends with no thread of the log still winding down. One that did not reply in
// time is let go. Does nothing for a released guard.
void stop_log_writer(std::shared_ptr<LogQueue>& queue, std::thread& writer);

// The filters and line format in front of the queue. Without a queue (no log file)
// every event is discarded before it is formatted.
class LogSink final : public core::log::Sink {
 public:
  LogSink(LogFilter filter, std::uint32_t pid, std::shared_ptr<LogQueue> queue);

  bool enabled(core::log::Level level, std::string_view target) const override;
  // Formats the event on the calling thread and queues the line, blocking while the
  // queue is full; a line the writer will no longer take is dropped.
  void write(core::log::Level level, std::string_view target, std::string_view message,
             std::span<const core::log::Field> fields) override;

 private:
  LogFilter filter_;
  std::uint32_t pid_;  // read once when logging starts
  std::shared_ptr<LogQueue> queue_;
};

// The log file and the mutex the writer thread takes for each write.
struct SharedLogFile {
  explicit SharedLogFile(RotatingLogFile opened) : file(std::move(opened)) {}
  std::mutex mutex;
  RotatingLogFile file;
};

// A started pipeline, before it is installed process-wide.
struct LogPipeline {
  std::unique_ptr<LogSink> sink;
  std::optional<LogGuard> guard;  // only with a log file and its writer thread
  // The writer's side, for observing it in tests.
  std::shared_ptr<LogQueue> queue;
  std::shared_ptr<SharedLogFile> file;
};

// Opens "zarn-tavrel.log" in `dir` (creating the folder), starts the writer
// thread and builds the sink; without a folder, or when any step fails, the sink
// discards every event and there is no guard.
LogPipeline start_log_pipeline(LogFilter filter, const std::optional<std::filesystem::path>& dir,
                               std::uint32_t pid, std::uint64_t cap = kLogFileCap);

// Called once, first thing: installs the process-wide pipeline. Returns the guard when
// a log file was opened and its writer started, none when events are discarded.
std::optional<LogGuard> init_logging();

// ZARN_TAVREL_LOG_DIR when set and not empty, else default_log_dir.
std::optional<std::filesystem::path> log_dir();
// LOCALAPPDATA joined with "Zarn Tavrel" and "logs" (relative when LOCALAPPDATA is
// empty); none when LOCALAPPDATA is unset.
std::optional<std::filesystem::path> default_log_dir();
// The rule of log_dir and default_log_dir on given values of ZARN_TAVREL_LOG_DIR and
// LOCALAPPDATA, both taken as platform paths (valid Unicode or not).
std::optional<std::filesystem::path> log_dir_from(
    const std::optional<core::OsString>& log_dir_var,
    const std::optional<core::OsString>& local_app_data);

}  // namespace zarn::host
