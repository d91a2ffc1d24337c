#include "native_messaging/outbox.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/testing/log_capture.hpp"
#include "platform/api/process.hpp"

namespace zarn::host {
namespace {

using core::testing::LogCapture;
using namespace std::chrono_literals;

// Long enough for a real thread to get there on a loaded machine; reached at once
// when the code is right.
constexpr auto kPatience = 10s;

const core::Uuid kIncarnation = *core::Uuid::parse("6f1c2a9e-4b7d-4e2f-9a3c-5d8e1f0b7c42");

Ack ack(std::string request_id, std::optional<std::string> detail = std::nullopt) {
  Ack event;
  event.request_id = std::move(request_id);
  event.ok = !detail;
  if (detail) event.code = ErrorCode::Failed;
  event.detail = std::move(detail);
  return event;
}

Status status(CaptureState state, std::string at, std::uint64_t generation = 3) {
  Status event;
  event.capture = "c-1";
  event.generation = generation;
  event.state = state;
  event.at = std::move(at);
  return event;
}

Status with_detail(Status event) {
  event.detail = "call audio lost";
  return event;
}

Status rebound(Status event) {
  event.rebound = true;
  return event;
}

Presence busy_presence() {
  Presence event;
  event.busy = true;
  return event;
}

std::string json(const HostEvent& event) {
  return host_message_json(kIncarnation.to_string(), event);
}

std::vector<OutboxEntry> take_queued(runtime::QueueReceiver<OutboxEntry>& outbox) {
  std::vector<OutboxEntry> out;
  for (auto next = outbox.try_recv(); next.item; next = outbox.try_recv()) {
    out.push_back(std::move(*next.item));
  }
  return out;
}

std::vector<std::string> bodies(const std::vector<OutboxEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.body);
  return out;
}

// Reads the frames back from written bytes.
class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string bytes) : bytes_(std::move(bytes)) {}
  IoResult<std::size_t> read(std::span<char> out) override {
    const std::size_t n = bytes_.copy(out.data(), out.size(), at_);
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

std::vector<std::string> frames_in(std::string bytes) {
  StringSource source(std::move(bytes));
  std::vector<std::string> out;
  for (;;) {
    auto frame = read_native_frame(source);
    EXPECT_TRUE(frame.has_value()) << frame.error().text;
    if (!frame || !*frame) return out;
    out.push_back(std::move(**frame));
  }
}

// ---- the outbox itself, without a writer ----

class OutboxTest : public ::testing::Test {
 protected:
  HostIoEnds ends_ = HostIo::make(kIncarnation);
  HostIo& io_ = *ends_.host_io;
};

TEST_F(OutboxTest, QueuesEachMessageWithTheIncarnationAndAStatusKey) {
  send_host_event(io_, ack("1"));
  send_host_event(io_, status(CaptureState::Streaming, "2024-05-01T09:03:07.004Z"));
  const auto entries = take_queued(ends_.outbox);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].body, json(ack("1")));
  EXPECT_EQ(entries[0].body.rfind("{\"incarnation\":\"6f1c2a9e-4b7d-4e2f-9a3c-5d8e1f0b7c42\",", 0),
            0u);
  EXPECT_EQ(entries[0].key, std::nullopt);
  EXPECT_EQ(entries[1].key, "c-1:3:Streaming");
  EXPECT_EQ(io_.incarnation_text(), "6f1c2a9e-4b7d-4e2f-9a3c-5d8e1f0b7c42");
}

TEST_F(OutboxTest, StatusReplacesTheNewestEntryWithTheSameKeyInItsPlace) {
  send_host_event(io_, ack("1"));
  send_host_event(io_, status(CaptureState::Streaming, "t1"));
  send_host_event(io_, status(CaptureState::Streaming, "t2"));
  EXPECT_EQ(
      bodies(take_queued(ends_.outbox)),
      (std::vector<std::string>{json(ack("1")), json(status(CaptureState::Streaming, "t2"))}));
}

TEST_F(OutboxTest, OnlyPlainStatusesWithTheSameKeyAsTheNewestEntryCoalesce) {
  const Status streaming = status(CaptureState::Streaming, "t1");
  const Status same = status(CaptureState::Streaming, "t2");
  struct Case {
    std::string name;
    std::vector<HostEvent> events;
  };
  const std::vector<Case> cases = {
      {"an older entry is not compared", {streaming, ack("1"), same}},
      {"a status with a detail is not replaced", {with_detail(streaming), same}},
      {"a status with a detail does not replace", {streaming, with_detail(same)}},
      {"a rebound status is not replaced", {rebound(streaming), same}},
      {"a rebound status does not replace", {streaming, rebound(same)}},
      {"another state", {streaming, status(CaptureState::Paused, "t2")}},
      {"another generation", {streaming, status(CaptureState::Streaming, "t2", 4)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostIoEnds ends = HostIo::make(kIncarnation);
    std::vector<std::string> expected;
    for (const HostEvent& event : c.events) {
      send_host_event(*ends.host_io, event);
      expected.push_back(json(event));
    }
    EXPECT_EQ(bodies(take_queued(ends.outbox)), expected);
  }
}

TEST_F(OutboxTest, The129thEntryFailsAndClosesTheOutbox) {
  LogCapture log;
  runtime::Waker failure;
  io_.watch_failure(failure);
  for (int i = 0; i < 128; ++i) send_host_event(io_, ack(std::to_string(i)));
  EXPECT_FALSE(io_.failed());
  EXPECT_FALSE(failure.poll());

  send_host_event(io_, ack("128"));
  EXPECT_TRUE(io_.failed());
  EXPECT_TRUE(io_.closed());
  EXPECT_TRUE(failure.poll());

  // Later messages are dropped (still logged); what was queued is still written.
  send_host_event(io_, ack("late"));
  const auto entries = take_queued(ends_.outbox);
  ASSERT_EQ(entries.size(), 128u);
  EXPECT_EQ(entries.back().body, json(ack("127")));
  EXPECT_EQ(ends_.outbox.try_recv().status, runtime::RecvStatus::Closed);
  EXPECT_EQ(log.find("-> page").size(), 130u);
}

TEST_F(OutboxTest, AFullOutboxStillAbsorbsAMatchingStatus) {
  for (int i = 0; i < 127; ++i) send_host_event(io_, ack(std::to_string(i)));
  send_host_event(io_, status(CaptureState::Paused, "t1"));
  send_host_event(io_, status(CaptureState::Paused, "t2"));
  EXPECT_FALSE(io_.failed());
  const auto entries = take_queued(ends_.outbox);
  ASSERT_EQ(entries.size(), 128u);
  EXPECT_EQ(entries.back().body, json(status(CaptureState::Paused, "t2")));
}

TEST_F(OutboxTest, AWatcherAttachedAfterTheFailureIsWokenAtOnce) {
  io_.fail();
  runtime::Waker failure;
  io_.watch_failure(failure);
  EXPECT_TRUE(failure.poll());
}

TEST_F(OutboxTest, CloseKeepsWhatIsQueuedAndDropsLaterMessagesWithoutFailing) {
  LogCapture log;
  runtime::Waker failure;
  io_.watch_failure(failure);
  send_host_event(io_, ack("before"));
  io_.close();
  send_host_event(io_, ack("after"));
  EXPECT_TRUE(io_.closed());
  EXPECT_FALSE(io_.failed());
  EXPECT_FALSE(failure.poll());
  EXPECT_EQ(bodies(take_queued(ends_.outbox)), (std::vector<std::string>{json(ack("before"))}));
  EXPECT_EQ(ends_.outbox.try_recv().status, runtime::RecvStatus::Closed);
  // Logged before the outbox is looked at, so the dropped message shows too.
  const auto logged = log.find("-> page");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1].fields.at(0).second, core::log::debug_quoted(json(ack("after"))));
}

TEST_F(OutboxTest, DebugCopyHidesTokensWhileTheFrameCarriesTheTextAsSent) {
  LogCapture log;
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl";
  send_host_event(io_, ack("7", "bad \"token\" " + token + "\n"));
  const auto entries = take_queued(ends_.outbox);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].body.find(token), std::string::npos);

  const auto logged = log.find("-> page");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, core::log::Level::Debug);
  EXPECT_EQ(logged[0].target, kStdioLogTarget);
  ASSERT_EQ(logged[0].fields.size(), 1u);
  EXPECT_EQ(logged[0].fields[0].first, "message");
  EXPECT_EQ(logged[0].fields[0].second,
            core::log::debug_quoted(json(ack("7", "bad \"token\" [redacted]\n"))));
}

// ---- the writer thread ----

// A sink whose state outlives it, so a writer thread that is let go never touches a
// destroyed object. `hold` makes writes wait until it is cleared.
struct SinkState {
  std::mutex mutex;
  std::condition_variable changed;
  std::string bytes;
  int flushes = 0;
  int writes_started = 0;
  bool hold = false;
  bool destroyed = false;

  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kPatience, pred);
  }
  void set_hold(bool value) {
    std::lock_guard lock(mutex);
    hold = value;
    changed.notify_all();
  }
  std::string written() {
    std::lock_guard lock(mutex);
    return bytes;
  }
};

class SharedSink final : public ByteSink {
 public:
  explicit SharedSink(std::shared_ptr<SinkState> state) : state_(std::move(state)) {}
  ~SharedSink() override {
    std::lock_guard lock(state_->mutex);
    state_->destroyed = true;
    state_->changed.notify_all();
  }
  IoResult<std::size_t> write(std::string_view data) override {
    std::unique_lock lock(state_->mutex);
    ++state_->writes_started;
    state_->changed.notify_all();
    state_->changed.wait(lock, [&] { return !state_->hold; });
    state_->bytes += data;
    return data.size();
  }
  IoResult<void> flush() override {
    std::lock_guard lock(state_->mutex);
    ++state_->flushes;
    return {};
  }

 private:
  std::shared_ptr<SinkState> state_;
};

// Writes to a pipe whose reading end the test may close.
class PipeSink final : public ByteSink {
 public:
  explicit PipeSink(int fd) : fd_(fd) {}
  ~PipeSink() override { ::close(fd_); }
  IoResult<std::size_t> write(std::string_view data) override {
    const ssize_t put = ::write(fd_, data.data(), data.size());
    if (put >= 0) return static_cast<std::size_t>(put);
    const IoErrorKind kind = errno == EINTR ? IoErrorKind::Interrupted : IoErrorKind::Other;
    return std::unexpected(IoError{kind, std::strerror(errno)});
  }
  IoResult<void> flush() override { return {}; }

 private:
  int fd_;
};

bool woken(const runtime::Waker& waker) {
  return waker.wait_until(runtime::SteadyClock::now() + kPatience) == runtime::WakeReason::Woken;
}

TEST(StdoutWriterTest, WritesEveryMessageAsOneFlushedFrameAndDrainsAtClose) {
  LogCapture log;
  auto sink = std::make_shared<SinkState>();
  StdoutWriter writer = spawn_stdout_writer(std::make_unique<SharedSink>(sink));
  std::shared_ptr<HostIo> io = writer.host_io;
  const std::vector<HostEvent> events = {ack("1"), status(CaptureState::Starting, "t1"),
                                         busy_presence()};
  for (const HostEvent& event : events) send_host_event(*io, event);
  close_outbox(std::move(writer));
  send_host_event(*io, ack("after close"));

  std::vector<std::string> expected;
  for (const HostEvent& event : events) {
    expected.push_back(host_message_json(io->incarnation_text(), event));
  }
  // The writer was joined: everything it wrote is there, and nothing after the close.
  EXPECT_TRUE(sink->destroyed);
  EXPECT_EQ(frames_in(sink->written()), expected);
  EXPECT_GE(sink->flushes, 3);
  EXPECT_FALSE(io->failed());
  EXPECT_EQ(log.find("-> page").size(), 4u);
}

TEST(StdoutWriterTest, StatusesCoalesceWhileTheWriterIsHeldUp) {
  auto sink = std::make_shared<SinkState>();
  sink->hold = true;
  StdoutWriter writer = spawn_stdout_writer(std::make_unique<SharedSink>(sink));
  std::shared_ptr<HostIo> io = writer.host_io;
  send_host_event(*io, ack("1"));
  ASSERT_TRUE(sink->wait([&] { return sink->writes_started > 0; }));
  send_host_event(*io, status(CaptureState::Streaming, "t1"));
  send_host_event(*io, status(CaptureState::Streaming, "t2"));
  send_host_event(*io, ack("2"));
  sink->set_hold(false);
  close_outbox(std::move(writer));

  const std::string incarnation = io->incarnation_text();
  EXPECT_EQ(frames_in(sink->written()),
            (std::vector<std::string>{
                host_message_json(incarnation, ack("1")),
                host_message_json(incarnation, status(CaptureState::Streaming, "t2")),
                host_message_json(incarnation, ack("2"))}));
}

TEST(StdoutWriterTest, AFailedWriteToAClosedPipeFailsTheOutbox) {
  platform::prepare_stdio();  // a write to the closed pipe must fail, not raise SIGPIPE
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  StdoutWriter writer = spawn_stdout_writer(std::make_unique<PipeSink>(fds[1]));
  std::shared_ptr<HostIo> io = writer.host_io;
  runtime::Waker failure;
  io->watch_failure(failure);

  send_host_event(*io, ack("1"));
  ASSERT_TRUE(woken(failure));
  EXPECT_TRUE(io->failed());
  EXPECT_TRUE(io->closed());
  close_outbox(std::move(writer));  // the writer has ended already
}

TEST(StdoutWriterTest, AMessageOverTheFrameLimitIsNeverWrittenAndFailsTheOutbox) {
  auto sink = std::make_shared<SinkState>();
  StdoutWriter writer = spawn_stdout_writer(std::make_unique<SharedSink>(sink));
  std::shared_ptr<HostIo> io = writer.host_io;
  runtime::Waker failure;
  io->watch_failure(failure);

  send_host_event(*io, ack("1", std::string(kMaxFrameBytes, 'x')));
  send_host_event(*io, ack("2"));
  ASSERT_TRUE(woken(failure));
  close_outbox(std::move(writer));
  EXPECT_TRUE(io->failed());
  EXPECT_EQ(sink->written(), "");
}

// A manual clock that tells the test what the code under test has seen of it: each
// reading of the time is recorded, so the test can move time only once the waiter has
// taken its deadline, and know when it has looked at a new time.
class WatchedClock final : public runtime::Clock {
 public:
  runtime::Instant now() const override {
    const runtime::Instant instant = clock_.now();
    {
      std::lock_guard lock(mutex_);
      ++readings_;
      if (instant > latest_seen_) latest_seen_ = instant;
    }
    changed_.notify_all();
    return instant;
  }
  bool observe(std::weak_ptr<runtime::ClockObserver> observer) const override {
    return clock_.observe(std::move(observer));
  }

  runtime::Instant start() const { return runtime::ManualClock::kDefaultStart; }
  void advance_to(runtime::Instant instant) { clock_.advance_to(instant); }
  // Waits until the time has been read at least once (a deadline has been taken).
  bool wait_until_read() const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return readings_ > 0; });
  }
  // Waits until a reading has returned `instant` or later.
  bool wait_until_seen(runtime::Instant instant) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return latest_seen_ >= instant; });
  }

 private:
  runtime::ManualClock clock_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable int readings_ = 0;
  mutable runtime::Instant latest_seen_{};
};

// A writer held up in a write while the close waits for it, and what the close returned.
struct StuckWriterClose {
  std::shared_ptr<SinkState> sink = std::make_shared<SinkState>();
  WatchedClock clock;
  runtime::Instant limit = clock.start() + kOutboxDrainLimit;

  StdoutWriter start() {
    sink->hold = true;
    StdoutWriter writer = spawn_stdout_writer(std::make_unique<SharedSink>(sink));
    send_host_event(*writer.host_io, ack("1"));
    EXPECT_TRUE(sink->wait([&] { return sink->writes_started > 0; }));
    return writer;
  }
  // Lets the writer go and waits until it has ended, so that nothing outlives the test.
  void release() {
    sink->set_hold(false);
    EXPECT_TRUE(sink->wait([&] { return sink->destroyed; }));
  }
};

// One tick short of the limit the close still waits: a writer that finishes then is
// joined and reported as done in time.
TEST(StdoutWriterTest, CloseWaitsForTheWriterUpTo250Milliseconds) {
  StuckWriterClose h;
  StdoutWriter writer = h.start();
  bool seen_short_of_limit = false;
  std::thread mover([&] {
    if (!h.clock.wait_until_read()) return h.release();
    h.clock.advance_to(h.limit - runtime::Duration(1));
    seen_short_of_limit = h.clock.wait_until_seen(h.limit - runtime::Duration(1));
    h.sink->set_hold(false);
  });
  EXPECT_TRUE(close_outbox(std::move(writer), h.clock));
  mover.join();
  EXPECT_TRUE(seen_short_of_limit);
  EXPECT_TRUE(h.sink->destroyed);  // joined: the writer's sink is gone
  EXPECT_EQ(h.clock.now(), h.limit - runtime::Duration(1));
}

// At the limit a writer stuck in a write is let go.
TEST(StdoutWriterTest, CloseLetsAStuckWriterGoAt250Milliseconds) {
  StuckWriterClose h;
  StdoutWriter writer = h.start();
  std::atomic<bool> returned{false};
  bool deadline_taken = false;
  std::thread mover([&] {
    deadline_taken = h.clock.wait_until_read();
    if (deadline_taken) h.clock.advance_to(h.limit);
    // A close that does not give up at the limit is let out, to fail below.
    std::unique_lock lock(h.sink->mutex);
    if (!h.sink->changed.wait_for(lock, kPatience, [&] { return returned.load(); })) {
      h.sink->hold = false;
      h.sink->changed.notify_all();
    }
  });
  const bool joined = close_outbox(std::move(writer), h.clock);
  {
    std::lock_guard lock(h.sink->mutex);
    returned = true;
    h.sink->changed.notify_all();
  }
  mover.join();
  EXPECT_TRUE(deadline_taken);
  EXPECT_FALSE(joined);
  {
    std::lock_guard lock(h.sink->mutex);
    EXPECT_FALSE(h.sink->destroyed);  // still stuck in its write
  }
  h.release();
}

// ---- the one synchronous write ----

TEST(WriteHostMessageNowTest, WritesOneFrameUnderAnIncarnationOfItsOwn) {
  auto sink = std::make_shared<SinkState>();
  SharedSink shared(sink);
  ASSERT_TRUE(write_host_message_now(shared, busy_presence()));
  ASSERT_TRUE(write_host_message_now(shared, busy_presence()));

  const auto frames = frames_in(sink->written());
  ASSERT_EQ(frames.size(), 2u);
  const std::string prefix = "{\"incarnation\":\"";
  std::vector<std::string> incarnations;
  for (const std::string& body : frames) {
    ASSERT_EQ(body.rfind(prefix, 0), 0u);
    const auto uuid = core::Uuid::parse(body.substr(prefix.size(), 36));
    ASSERT_TRUE(uuid.has_value());
    EXPECT_EQ(uuid->version(), 4);
    EXPECT_EQ(body, host_message_json(uuid->to_string(), busy_presence()));
    incarnations.push_back(uuid->to_string());
  }
  EXPECT_NE(incarnations[0], incarnations[1]);
  EXPECT_NE(incarnations[0], HostIo::make().host_io->incarnation_text());
}

// In a child process whose standard output is a pipe without a reader: the write
// fails (it does not kill the process) and reports the closed pipe.
[[noreturn]] void write_to_closed_standard_output() {
  platform::prepare_stdio();
  int fds[2];
  if (::pipe(fds) != 0) std::_Exit(10);
  ::close(fds[0]);
  if (::dup2(fds[1], STDOUT_FILENO) < 0) std::_Exit(11);
  auto written = write_host_message_now(busy_presence());
  const bool reported =
      !written && written.error().text.find("(os error 232)") != std::string::npos;
  std::_Exit(reported ? 0 : 1);
}

// In a child process whose standard output is a pipe: the frame arrives whole.
[[noreturn]] void write_to_standard_output() {
  int fds[2];
  if (::pipe(fds) != 0) std::_Exit(10);
  if (::dup2(fds[1], STDOUT_FILENO) < 0) std::_Exit(11);
  if (!write_host_message_now(busy_presence())) std::_Exit(12);
  ::close(fds[1]);
  ::close(STDOUT_FILENO);
  std::string bytes;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) bytes.append(buffer, got);
  const auto frames = frames_in(bytes);
  const bool whole =
      frames.size() == 1 && frames[0].find("\"type\":\"tavrel.presence\"") != std::string::npos;
  std::_Exit(whole ? 0 : 1);
}

TEST(WriteHostMessageNowDeathTest, UsesTheProcessStandardOutput) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(write_to_standard_output(), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(write_to_closed_standard_output(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zarn::host
