#include "native_messaging/stdio.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/testing/log_capture.hpp"

namespace zarn::host {
namespace {

using core::testing::LogCapture;
using namespace std::chrono_literals;

// Long enough for a real thread to get there on a loaded machine; reached at once
// when the code is right.
constexpr auto kPatience = 10s;

std::string header(std::uint32_t length) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((length >> (8 * i)) & 0xFF);
  return out;
}

std::string frame(std::string_view body) {
  return header(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

// A source that plays a script: each read takes at most the rest of the current chunk;
// an error step fails one read. After the script it reports the end of the stream.
// Counts the bytes handed out, so a test can wait until a thread has read so far.
class ScriptedSource final : public ByteSource {
 public:
  struct Step {
    std::string bytes;
    std::optional<IoError> error;
  };

  explicit ScriptedSource(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}
  explicit ScriptedSource(std::string bytes) { steps_.push_back({std::move(bytes), {}}); }

  IoResult<std::size_t> read(std::span<char> out) override {
    std::lock_guard lock(mutex_);
    while (!steps_.empty() && !steps_.front().error && steps_.front().bytes.empty()) {
      steps_.pop_front();
    }
    if (steps_.empty()) return 0;
    Step& step = steps_.front();
    if (step.error) {
      IoError error = *step.error;
      steps_.pop_front();
      return std::unexpected(error);
    }
    const std::size_t n = std::min(out.size(), step.bytes.size());
    step.bytes.copy(out.data(), n);
    step.bytes.erase(0, n);
    consumed_ += n;
    changed_.notify_all();
    return n;
  }

  std::size_t consumed() const {
    std::lock_guard lock(mutex_);
    return consumed_;
  }

  bool wait_consumed(std::size_t bytes) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return consumed_ >= bytes; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Step> steps_;
  std::size_t consumed_ = 0;
};

ScriptedSource::Step bytes(std::string text) {
  return {std::move(text), std::nullopt};
}
ScriptedSource::Step failure(IoErrorKind kind, std::string text) {
  return {{}, IoError{kind, std::move(text)}};
}

// Collects what is written; optionally takes one byte per write and reports an
// interruption before each, to exercise the write loop.
class MemorySink final : public ByteSink {
 public:
  explicit MemorySink(bool trickle = false) : trickle_(trickle) {}

  IoResult<std::size_t> write(std::string_view data) override {
    offered.emplace_back(data);
    if (trickle_) {
      interrupt_ = !interrupt_;
      if (interrupt_) return std::unexpected(IoError{IoErrorKind::Interrupted, "interrupted"});
      data = data.substr(0, 1);
    }
    bytes += data;
    return data.size();
  }
  IoResult<void> flush() override {
    ++flushes;
    return {};
  }

  std::string bytes;
  std::vector<std::string> offered;  // what each write call was given
  int flushes = 0;

 private:
  bool trickle_;
  bool interrupt_ = false;
};

// ---- read_native_frame ----

struct ReadCase {
  std::string name;
  std::vector<ScriptedSource::Step> script;
  // Exactly one of: the body, the end of the stream, or an error.
  std::optional<std::string> body;
  std::optional<IoError> error;
  std::size_t consumed;
};

TEST(NativeFrameReadTest, ReadsOneFrameOrReportsWhyNot) {
  const std::string ten = "0123456789";
  const std::string limit(kMaxFrameBytes, 'x');
  const std::vector<ReadCase> cases = {
      {"length is little-endian",
       {bytes(std::string("\x0A\0\0\0", 4) + ten + "next")},
       ten,
       {},
       14},
      {"empty input is the end", {}, std::nullopt, std::nullopt, 0},
      {"empty body", {bytes(header(0) + frame("b"))}, "", {}, 4},
      {"exactly the limit", {bytes(header(kMaxFrameBytes) + limit)}, limit, {}, 4 + kMaxFrameBytes},
      {"one over the limit",
       {bytes(header(kMaxFrameBytes + 1) + "body never read")},
       {},
       IoError{IoErrorKind::InvalidData,
               "native messaging frame of 1048577 bytes exceeds the 1048576-byte limit"},
       4},
      {"two million",
       {bytes(header(2'000'000))},
       {},
       IoError{IoErrorKind::InvalidData,
               "native messaging frame of 2000000 bytes exceeds the 1048576-byte limit"},
       4},
      {"largest header",
       {bytes("\xFF\xFF\xFF\xFF")},
       {},
       IoError{IoErrorKind::InvalidData,
               "native messaging frame of 4294967295 bytes exceeds the 1048576-byte limit"},
       4},
      {"end inside the header",
       {bytes(std::string("\x02\0", 2))},
       {},
       IoError{IoErrorKind::UnexpectedEof, "stream ended inside a native messaging header"},
       2},
      {"end inside the body",
       {bytes(header(10) + "12345")},
       {},
       IoError{IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
       9},
      {"end right after the header",
       {bytes(header(1))},
       {},
       IoError{IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
       4},
      {"split reads and interruptions",
       {bytes("\x03"), failure(IoErrorKind::Interrupted, "interrupted"),
        bytes(std::string(1, '\0')), bytes(std::string(2, '\0')),
        failure(IoErrorKind::Interrupted, "interrupted"), bytes("a"), bytes("bc")},
       "abc",
       {},
       7},
      {"read error in the header",
       {bytes("\x03"), failure(IoErrorKind::Other, "The handle is invalid. (os error 6)")},
       {},
       IoError{IoErrorKind::Other, "The handle is invalid. (os error 6)"},
       1},
      {"read error in the body",
       {bytes(header(3) + "a"), failure(IoErrorKind::Other, "Access is denied. (os error 5)")},
       {},
       IoError{IoErrorKind::Other, "Access is denied. (os error 5)"},
       5},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource source(c.script);
    auto result = read_native_frame(source);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, c.error->kind);
      EXPECT_EQ(result.error().text, c.error->text);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().text;
      EXPECT_EQ(*result, c.body);
    }
    EXPECT_EQ(source.consumed(), c.consumed);
  }
}

// Frames written by the host read back unchanged, body bytes untouched, one after
// another, and the stream then ends cleanly.
TEST(NativeFrameTest, RoundTripsThroughWriterAndReader) {
  const std::vector<std::string> bodies = {"{\"type\":\"tavrel.hello\"}", "",
                                           std::string("\xFF\0\x80 not text", 12),
                                           std::string(kMaxFrameBytes, 'z')};
  for (const bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "one byte per write" : "whole writes");
    MemorySink sink(trickle);
    // The trickling sink takes one byte per call; keep its case small.
    const std::size_t count = trickle ? 3 : bodies.size();
    for (std::size_t i = 0; i < count; ++i) ASSERT_TRUE(write_native_frame(sink, bodies[i]));
    EXPECT_EQ(sink.flushes, static_cast<int>(count));

    ScriptedSource source(sink.bytes);
    for (std::size_t i = 0; i < count; ++i) {
      auto read = read_native_frame(source);
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(*read, bodies[i]);
    }
    auto end = read_native_frame(source);
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
  }
  EXPECT_EQ(frame("ab"), std::string("\x02\0\0\0ab", 6));
}

// The header never goes out alone: a writer abandoned while blocked in its first write
// must not leave a header on the pipe without its body. A sink that takes part of a
// write is offered the rest, and only the rest, next.
TEST(NativeFrameTest, HeaderAndBodyAreOfferedInOneWrite) {
  for (const std::string& body : {std::string(), std::string("{\"type\":\"tavrel.ack\"}"),
                                  std::string(kMaxFrameBytes, 'z')}) {
    MemorySink sink;
    ASSERT_TRUE(write_native_frame(sink, body));
    EXPECT_EQ(sink.offered, std::vector<std::string>{frame(body)}) << body.size();
  }

  MemorySink trickling(true);
  ASSERT_TRUE(write_native_frame(trickling, "ab"));
  const std::string whole = frame("ab");
  std::vector<std::string> expected;
  for (std::size_t taken = 0; taken < whole.size(); ++taken) {
    // Every other call is interrupted and offered the same bytes again.
    expected.push_back(whole.substr(taken));
    expected.push_back(whole.substr(taken));
  }
  EXPECT_EQ(trickling.offered, expected);
}

TEST(NativeFrameTest, WriterRefusesBodyOverLimitWithoutWriting) {
  MemorySink sink;
  auto result = write_native_frame(sink, std::string(kMaxFrameBytes + 1, 'x'));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(result.error().text,
            "native messaging frame of 1048577 bytes exceeds the 1048576-byte limit");
  EXPECT_TRUE(sink.bytes.empty());
  EXPECT_TRUE(sink.offered.empty());
  EXPECT_EQ(sink.flushes, 0);
}

// ---- the reader's queue of StdinEvent ----

std::vector<StdinEvent> take_all(runtime::QueueReceiver<StdinEvent>& events) {
  std::vector<StdinEvent> out;
  for (;;) {
    auto next = events.recv_until(runtime::SteadyClock::now() + kPatience);
    EXPECT_NE(next.status, runtime::RecvStatus::TimedOut);
    if (next.status != runtime::RecvStatus::Received) return out;
    out.push_back(std::move(*next.item));
  }
}

std::string describe(const StdinEvent& event) {
  if (const auto* f = std::get_if<StdinFrame>(&event)) return "frame " + f->body;
  if (std::holds_alternative<StdinEof>(event)) return "eof";
  return "framing error: " + std::get<StdinFramingError>(event).error.text;
}

std::vector<std::string> describe(const std::vector<StdinEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) out.push_back(describe(event));
  return out;
}

std::vector<core::testing::LogRecord> stdio_records(const LogCapture& log) {
  std::vector<core::testing::LogRecord> out;
  for (auto& record : log.records()) {
    if (record.target == kStdioLogTarget) out.push_back(std::move(record));
  }
  return out;
}

// Runs the reader to its end on this thread; the queue is large enough to hold it all.
std::vector<StdinEvent> read_all(ScriptedSource& source) {
  auto queue = runtime::BoundedQueue<StdinEvent>::make(kStdinQueueCapacity);
  read_stdin_frames(source, std::move(queue.sender));
  return take_all(queue.receiver);
}

TEST(StdinReaderTest, CleanEndGivesOneEofAfterTheFramesAndNoLog) {
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"empty input", "", {"eof"}},
      {"frames then end",
       frame("a") + frame("") + frame("{}"),
       {"frame a", "frame ", "frame {}", "eof"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ScriptedSource source(c.input);
    EXPECT_EQ(describe(read_all(source)), c.expected);
    EXPECT_TRUE(stdio_records(log).empty()) << log.all_text();
  }
}

TEST(StdinReaderTest, EndInsideAFrameIsLoggedAndTreatedAsEof) {
  struct Case {
    std::string name;
    std::vector<ScriptedSource::Step> script;
    std::string error_text;
  };
  const std::vector<Case> cases = {
      {"inside the header",
       {bytes(frame("ok") + std::string("\x05\0", 2))},
       "stream ended inside a native messaging header"},
      {"inside the body",
       {bytes(frame("ok") + header(10) + "12345")},
       "failed to fill whole buffer"},
      {"failed read",
       {bytes(frame("ok")), failure(IoErrorKind::Other, "The handle is invalid. (os error 6)"),
        bytes(frame("never read"))},
       "The handle is invalid. (os error 6)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ScriptedSource source(c.script);
    EXPECT_EQ(describe(read_all(source)), (std::vector<std::string>{"frame ok", "eof"}));
    const auto records = stdio_records(log);
    ASSERT_EQ(records.size(), 1u) << log.all_text();
    EXPECT_EQ(records[0].level, core::log::Level::Warn);
    EXPECT_EQ(records[0].text(),
              "stdin ended inside a frame; treating as EOF error=" + c.error_text);
  }
}

TEST(StdinReaderTest, FramingErrorIsTheLastItemAndNothingMoreIsRead) {
  LogCapture log;
  const std::string before = frame("a") + header(kMaxFrameBytes + 1);
  ScriptedSource source(before + frame("b"));
  const auto events = read_all(source);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(describe(events[0]), "frame a");
  const auto* error = std::get_if<StdinFramingError>(&events[1]);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->error.kind, IoErrorKind::InvalidData);
  EXPECT_EQ(error->error.text,
            "native messaging frame of 1048577 bytes exceeds the 1048576-byte limit");
  EXPECT_EQ(source.consumed(), before.size());
  EXPECT_TRUE(stdio_records(log).empty()) << log.all_text();
}

// Frames with the bodies "000", "001", ...: kNumberedFrameBytes each.
constexpr std::size_t kNumberedFrameBytes = 4 + 3;

std::string numbered_frames(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += frame(fmt::format("{:03}", i));
  return out;
}

// The reader never drops a frame for lack of room: with the loop not taking items it
// queues 64, reads the 65th and waits with it.
TEST(StdinReaderTest, WaitsWhileTheQueueIsFullAndLosesNothing) {
  ScriptedSource source(numbered_frames(66));
  auto queue = runtime::BoundedQueue<StdinEvent>::make(kStdinQueueCapacity);
  std::thread reader(read_stdin_frames, std::ref(source), std::move(queue.sender));

  ASSERT_TRUE(source.wait_consumed(65 * kNumberedFrameBytes));
  // The reader holds the 65th frame and goes no further until there is room.
  EXPECT_EQ(source.consumed(), 65 * kNumberedFrameBytes);
  EXPECT_EQ(queue.receiver.size(), kStdinQueueCapacity);

  const auto events = take_all(queue.receiver);
  reader.join();
  ASSERT_EQ(events.size(), 67u);
  for (int i = 0; i < 66; ++i) EXPECT_EQ(describe(events[i]), fmt::format("frame {:03}", i));
  EXPECT_EQ(describe(events[66]), "eof");
}

TEST(StdinReaderTest, EndsAtTheNextSendOnceTheReceiverIsReleased) {
  LogCapture log;
  ScriptedSource source(numbered_frames(70));
  auto queue = runtime::BoundedQueue<StdinEvent>::make(kStdinQueueCapacity);
  std::thread reader(read_stdin_frames, std::ref(source), std::move(queue.sender));

  ASSERT_TRUE(source.wait_consumed(65 * kNumberedFrameBytes));
  queue.receiver.release();
  reader.join();
  // The frame it held is dropped and nothing more is read.
  EXPECT_EQ(source.consumed(), 65 * kNumberedFrameBytes);
  EXPECT_TRUE(stdio_records(log).empty()) << log.all_text();
}

TEST(StdinReaderTest, SpawnedReaderClosesItsQueueWhenItEnds) {
  auto events = spawn_stdin_reader(std::make_unique<ScriptedSource>(frame("x") + frame("y")));
  // The closed-queue mark after Eof shows that the thread has let its sender go.
  EXPECT_EQ(describe(take_all(events)), (std::vector<std::string>{"frame x", "frame y", "eof"}));
}

// The real standard input, in a child process whose fd 0 is a pipe: two frames, then
// the writer closing its end, which is a clean end of input. Exits 0 when all is seen.
[[noreturn]] void read_real_standard_input() {
  int fds[2];
  if (::pipe(fds) != 0) std::_Exit(10);
  const std::string input = frame("{\"type\":\"tavrel.hello\"}") + frame("");
  if (::write(fds[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    std::_Exit(11);
  }
  ::close(fds[1]);
  if (::dup2(fds[0], STDIN_FILENO) < 0) std::_Exit(12);
  auto events = spawn_stdin_reader();
  const std::vector<std::string> expected = {"frame {\"type\":\"tavrel.hello\"}", "frame ", "eof"};
  std::_Exit(describe(take_all(events)) == expected ? 0 : 1);
}

TEST(StandardInputDeathTest, ReadsFramesFromTheProcessStandardInput) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(read_real_standard_input(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zarn::host
