#include "logging/logging.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "core/testing/text_file.hpp"

namespace zarn::host {
namespace {

namespace fs = std::filesystem;
using core::log::Level;
using namespace std::chrono_literals;

core::OsString os_text(const std::string& text) {
  return core::OsString{text, text, fs::path(text)};
}

TEST(LogDirTest, FollowsTheOverrideThenLocalAppData) {
  const core::OsString not_unicode{std::nullopt, "\xEF\xBF\xBD", fs::path("\xff")};
  struct Case {
    std::optional<core::OsString> override_dir;
    std::optional<core::OsString> local_app_data;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {os_text("/var/log/zt"), os_text("/home/u/AppData/Local"), fs::path("/var/log/zt")},
      {os_text(" spaced "), std::nullopt, fs::path(" spaced ")},
      {os_text(""), os_text("/home/u/AppData/Local"),
       fs::path("/home/u/AppData/Local") / "Zarn Tavrel" / "logs"},
      // Not valid Unicode: still a folder name, used unchanged.
      {not_unicode, os_text("/l"), fs::path("\xff")},
      {std::nullopt, os_text(""), fs::path("Zarn Tavrel") / "logs"},
      {std::nullopt, std::nullopt, std::nullopt},
      {os_text(""), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_dir_from(c.override_dir, c.local_app_data), c.expected)
        << (c.override_dir ? c.override_dir->lossy : "unset");
  }
}

using core::testing::read_text;

std::size_t count_lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Every line with its leading time stamp ("2024-05-01T09:03:07.004512Z") checked for
// its shape and replaced by "<time>".
std::string without_times(const std::string& text) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end == std::string::npos ? end : end + 1 - start);
    start = end == std::string::npos ? text.size() : end + 1;
    bool shaped = line.size() > kShape.size();
    for (std::size_t i = 0; shaped && i < kShape.size(); ++i) {
      shaped = kShape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                : line[i] == kShape[i];
    }
    out += shaped ? "<time>" + line.substr(kShape.size()) : line;
  }
  return out;
}

// What the logging macros do with the sink.
void log_event(core::log::Sink& sink, Level level, std::string_view target,
               std::string_view message, std::initializer_list<core::log::Field> fields = {}) {
  if (sink.enabled(level, target)) {
    sink.write(level, target, message, std::span(fields.begin(), fields.size()));
  }
}

// Long enough for a real thread to get there on a loaded machine; reached at once
// when the code is right.
constexpr auto kPatience = 10s;

// Waits until the queue holds `n` items and no sender waits for room.
bool wait_for_queue_size(const LogQueue& queue, std::size_t n) {
  return queue.wait_for(n, 0, kPatience);
}

class LogPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("h-log-pipeline-" + std::to_string(std::random_device{}()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path log_path() const { return dir_ / "nested" / "logs" / kLogFileName; }

  fs::path dir_;
};

TEST_F(LogPipelineTest, WritesFilteredRedactedLinesAndStopsAtRelease) {
  LogPipeline pipeline = start_log_pipeline(LogFilter::info(), dir_ / "nested" / "logs", 4242);
  ASSERT_TRUE(pipeline.guard);
  LogSink& sink = *pipeline.sink;
  log_event(sink, Level::Info, "tavrel_host::legacy", "host starting",
            {core::log::display("version", "0.5.0"),
             core::log::debug("token", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln")});
  log_event(sink, Level::Debug, "tavrel_host::legacy", "not written");
  log_event(sink, Level::Error, "tavrel_host::ws::client", "not written either");
  log_event(sink, Level::Error, "tavrel_host::session", "bell\x07");
  pipeline.guard.reset();

  const std::string text = read_text(log_path());
  EXPECT_EQ(without_times(text),
            "<time> pid=4242  INFO tavrel_host::legacy: host starting version=0.5.0 "
            "token=\"[redacted]\"\n"
            "<time> pid=4242 ERROR tavrel_host::session: bell\\x07\n")
      << text;

  // The writer has ended: later events are dropped at once instead of blocking.
  for (int i = 0; i < 2000; ++i) log_event(sink, Level::Error, "tavrel_host::legacy", "late");
  EXPECT_EQ(read_text(log_path()), text);
}

TEST_F(LogPipelineTest, WithoutAUsableFolderEverythingIsDiscarded) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "file") << "in the way";
  const std::optional<fs::path> unusable[] = {std::nullopt, dir_ / "file" / "logs"};
  for (const auto& folder : unusable) {
    LogPipeline pipeline = start_log_pipeline(LogFilter::from_env_value("trace"), folder, 1);
    EXPECT_FALSE(pipeline.guard);
    EXPECT_FALSE(pipeline.sink->enabled(Level::Error, "tavrel_host::legacy"));
    // Writing anyway must not fail.
    pipeline.sink->write(Level::Error, "tavrel_host::legacy", "dropped", {});
  }
}

TEST_F(LogPipelineTest, StopWritesEveryLineQueuedBeforeIt) {
  LogPipeline pipeline = start_log_pipeline(LogFilter::info(), dir_ / "nested" / "logs", 1);
  ASSERT_TRUE(pipeline.guard);
  constexpr int kLines = 1000;
  {
    // Stall the writer on the file's mutex while the lines and the stop queue up.
    std::unique_lock stall(pipeline.file->mutex);
    auto log_line = [&](int i) {
      log_event(*pipeline.sink, Level::Info, "tavrel_host::legacy", "queued",
                {core::log::display("n", i)});
    };
    log_line(0);
    const bool first_taken = wait_for_queue_size(*pipeline.queue, 0);
    for (int i = 1; i < kLines; ++i) log_line(i);
    std::thread stopper([&] { pipeline.guard.reset(); });
    // The writer holds the first line; the other lines and the stop wait in the queue.
    const bool stop_queued = first_taken && wait_for_queue_size(*pipeline.queue, kLines);
    stall.unlock();
    stopper.join();
    ASSERT_TRUE(stop_queued);
  }
  const std::string text = read_text(log_path());
  ASSERT_EQ(count_lines(text), static_cast<std::size_t>(kLines));
  EXPECT_NE(text.find("queued n=0\n"), std::string::npos);
  EXPECT_LT(text.find("queued n=998\n"), text.find("queued n=999\n"));
}

TEST_F(LogPipelineTest, FullQueueBlocksTheLoggingThread) {
  LogPipeline pipeline = start_log_pipeline(LogFilter::info(), dir_ / "nested" / "logs", 1);
  ASSERT_TRUE(pipeline.guard);
  std::atomic<bool> sent{false};
  std::thread late;
  {
    std::unique_lock stall(pipeline.file->mutex);
    log_event(*pipeline.sink, Level::Info, "t", "first");
    ASSERT_TRUE(wait_for_queue_size(*pipeline.queue, 0));  // taken by the stalled writer
    for (std::size_t i = 0; i < kLogQueueCapacity; ++i)
      log_event(*pipeline.sink, Level::Info, "t", "fill");
    late = std::thread([&] {
      log_event(*pipeline.sink, Level::Info, "t", "late");
      sent = true;
    });
    // The late sender waits for room with the queue full; the writer cannot take
    // anything while the file's mutex is held, so it is still waiting when looked at.
    EXPECT_TRUE(pipeline.queue->wait_for(kLogQueueCapacity, 1, kPatience));
    EXPECT_FALSE(sent);
  }
  late.join();
  EXPECT_TRUE(sent);
  pipeline.guard.reset();
  const std::string text = read_text(log_path());
  EXPECT_EQ(count_lines(text), kLogQueueCapacity + 2);
  EXPECT_TRUE(text.ends_with("t: late\n"));
}

TEST(LogQueueTest, CloseReleasesABlockedSender) {
  LogQueue queue(1);
  ASSERT_TRUE(queue.send(LogLine{"one\n"}));
  std::atomic<bool> result{true};
  std::thread sender([&] { result = queue.send(LogLine{"two\n"}); });
  EXPECT_TRUE(queue.wait_for(1, 1, kPatience));  // the sender waits for room
  queue.close();
  sender.join();
  EXPECT_FALSE(result);
  EXPECT_FALSE(queue.receive());
  EXPECT_FALSE(queue.send(LogLine{"three\n"}));
}

}  // namespace
}  // namespace zarn::host
