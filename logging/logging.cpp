#include "logging/logging.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "logging/log_format.hpp"
#include "platform/api/env.hpp"
#include "platform/api/process.hpp"
#include "platform/api/thread.hpp"

namespace zarn::host {
namespace {

// The body of "zarn-file-log": writes each line under the file's mutex until a stop
// arrives, then closes the queue so that later lines are dropped at once. Nothing it
// calls may log: with the queue full, the thread would wait for itself.
void log_writer_thread(std::shared_ptr<LogQueue> queue, std::shared_ptr<SharedLogFile> shared) {
  platform::set_current_thread_name(kLogWriterThreadName);
  while (auto message = queue->receive()) {
    if (auto* line = std::get_if<LogLine>(&*message)) {
      try {
        std::lock_guard lock(shared->mutex);
        // A failed write loses this line; nothing is reported anywhere.
        (void)rotating_log_write(shared->file, line->bytes);
      } catch (...) {
        // Out of memory while preparing the line: drop it and carry on.
      }
      continue;
    }
    auto& stop = std::get<LogStop>(*message);
    {
      std::lock_guard lock(shared->mutex);
      shared->file.flush();
    }
    queue->close();
    stop.reply->set_value();
    return;
  }
}

}  // namespace

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
  if (this != &other) {
    stop_log_writer(queue_, writer_);
    queue_ = std::move(other.queue_);
    writer_ = std::move(other.writer_);
  }
  return *this;
}

LogGuard::~LogGuard() {
  stop_log_writer(queue_, writer_);
}

void stop_log_writer(std::shared_ptr<LogQueue>& queue, std::thread& writer) {
  if (!queue) return;
  bool replied = false;
  try {
    auto reply = std::make_shared<std::promise<void>>();
    auto confirmed = reply->get_future();
    // Waits for room like any line, so every line queued before is written first.
    if (queue->send(LogStop{std::move(reply)})) {
      replied = confirmed.wait_for(kLogStopWait) == std::future_status::ready;
    }
  } catch (...) {
    // Nothing to report: the process is about to end.
  }
  if (writer.joinable()) {
    if (replied) {
      writer.join();  // it returns right after the reply
    } else {
      writer.detach();
    }
  }
  queue.reset();
}

LogSink::LogSink(LogFilter filter, std::uint32_t pid, std::shared_ptr<LogQueue> queue)
    : filter_(std::move(filter)), pid_(pid), queue_(std::move(queue)) {}

bool LogSink::enabled(core::log::Level level, std::string_view target) const {
  return queue_ != nullptr && log_target_filter(target) && filter_.enabled(level, target);
}

void LogSink::write(core::log::Level level, std::string_view target, std::string_view message,
                    std::span<const core::log::Field> fields) {
  if (!queue_) return;
  try {
    queue_->send(LogLine{
        format_log_event(std::chrono::system_clock::now(), pid_, level, target, message, fields)});
  } catch (...) {
    // A line that cannot be formatted is dropped without any report.
  }
}

LogPipeline start_log_pipeline(LogFilter filter, const std::optional<std::filesystem::path>& dir,
                               std::uint32_t pid, std::uint64_t cap) {
  auto discard = [&] {
    LogPipeline pipeline;
    pipeline.sink = std::make_unique<LogSink>(std::move(filter), pid, nullptr);
    return pipeline;
  };
  if (!dir || !platform::create_directories(*dir)) return discard();
  auto file = RotatingLogFile::open(*dir / kLogFileName, cap);
  if (!file) return discard();

  auto queue = std::make_shared<LogQueue>(kLogQueueCapacity);
  auto shared = std::make_shared<SharedLogFile>(std::move(*file));
  std::thread writer;
  try {
    writer = std::thread(log_writer_thread, queue, shared);
  } catch (const std::system_error&) {
    return discard();
  }

  LogPipeline pipeline;
  pipeline.sink = std::make_unique<LogSink>(std::move(filter), pid, queue);
  pipeline.guard.emplace(queue, std::move(writer));
  pipeline.queue = std::move(queue);
  pipeline.file = std::move(shared);
  return pipeline;
}

std::optional<LogGuard> init_logging() {
  LogPipeline pipeline =
      start_log_pipeline(LogFilter::from_env(), log_dir(), platform::current_process_id());
  // The sink serves every thread until the process ends.
  if (!core::log::install(pipeline.sink.release())) {
    std::fputs("failed to set global default subscriber\n", stderr);
    std::abort();
  }
  return std::move(pipeline.guard);
}

std::optional<std::filesystem::path> log_dir_from(
    const std::optional<core::OsString>& log_dir_var,
    const std::optional<core::OsString>& local_app_data) {
  // Used unchanged, also when it is not valid Unicode: it names a folder, not a text.
  if (log_dir_var && !log_dir_var->empty()) return log_dir_var->path;
  if (!local_app_data) return std::nullopt;
  return local_app_data->path / "Zarn Tavrel" / "logs";
}

std::optional<std::filesystem::path> log_dir() {
  return log_dir_from(platform::env_var(kLogDirVariable), platform::env_var("LOCALAPPDATA"));
}

std::optional<std::filesystem::path> default_log_dir() {
  return log_dir_from(std::nullopt, platform::env_var("LOCALAPPDATA"));
}

}  // namespace zarn::host
