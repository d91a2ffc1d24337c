/*
 * Runs the whole host life cycle with injected dependencies: a fixed byte string as standard
 * input, an in-memory sink as standard output, a chosen mutex outcome and a tray starter that
 * counts its calls. frame and bodies build and split the 4-byte little-endian length prefix, so a
 * test can feed requests and read back every frame the host wrote. Each test checks the exit code,
 * the frames sent and the log records, including which steps never happened on the early-exit
 * paths.
 */
#include "app/host_life_cycle.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/testing/log_capture.hpp"
#include "platform/sim/tray_shell.hpp"

namespace zarn::host {
namespace {

// Standard input as a fixed byte string, read to its end.
class BytesSource final : public ByteSource {
 public:
  explicit BytesSource(std::string bytes) : bytes_(std::move(bytes)) {}
  IoResult<std::size_t> read(std::span<char> out) override {
    // n is clamped to the bytes left, so reading 10 bytes through a 4-byte buffer returns 4, 4, 2
    // and then 0, and the 0 is the end of input.
    const std::size_t n = std::min(out.size(), bytes_.size() - offset_);
    std::memcpy(out.data(), bytes_.data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
};

// Standard output collected in memory, shared with the test.
struct Written {
  // The host writes through the sink while the test reads output(), so both sides take this lock.
  std::mutex mutex;
  std::string bytes;
};

class CollectingSink final : public ByteSink {
 public:
  explicit CollectingSink(std::shared_ptr<Written> written) : written_(std::move(written)) {}
  IoResult<std::size_t> write(std::string_view bytes) override {
    std::lock_guard lock(written_->mutex);
    written_->bytes.append(bytes);
    return bytes.size();
  }
  IoResult<void> flush() override { return {}; }

 private:
  std::shared_ptr<Written> written_;
};

std::string frame(std::string_view body) {
  std::string out(4, '\0');
  const auto n = static_cast<std::uint32_t>(body.size());
  // Byte i holds bits 8i to 8i+7 of the length. Example: a 300-byte body gets the prefix 0x2C,
  // 0x01, 0x00, 0x00.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out + std::string(body);
}

std::vector<std::string> bodies(const std::string& bytes) {
  std::vector<std::string> out;
  std::size_t at = 0;
  // Stops when fewer than 4 bytes remain, so a trailing partial prefix is ignored; substr cuts a
  // body that is shorter than announced without throwing.
  while (at + 4 <= bytes.size()) {
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i)
      n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    out.push_back(bytes.substr(at + 4, n));
    at += 4 + n;
  }
  return out;
}

class HostLifeCycleTest : public ::testing::Test {
 protected:
  HostLifeCycleDeps deps(SessionMutex::Kind mutex, std::string input) {
    HostLifeCycleDeps d;
    d.acquire_mutex = [mutex] {
      SessionMutex result;
      result.kind = mutex;
      // Only Unavailable carries an error, as acquire_session_mutex does.
      if (mutex == SessionMutex::Kind::Unavailable) result.error = core::Error("access denied");
      return result;
    };
    // Counts each start and then starts the tray through the simulated shell, so a test can prove
    // the early exits never reach the tray.
    d.start_tray = [this](TrayStatusReader reader) {
      ++tray_starts;
      return start_tray(std::move(reader));
    };
    d.input = [input] { return std::make_unique<BytesSource>(input); };
    d.output = [this] { return std::make_unique<CollectingSink>(written); };
    return d;
  }
  std::string output() {
    std::lock_guard lock(written->mutex);
    return written->bytes;
  }

  std::shared_ptr<Written> written = std::make_shared<Written>();
  int tray_starts = 0;
};

TEST_F(HostLifeCycleTest, ABusyHostWritesOnePresenceAndExitsWithThree) {
  core::testing::LogCapture logs;
  EXPECT_EQ(run_host_life_cycle(deps(SessionMutex::Kind::HeldElsewhere, "")), core::ExitCode::Busy);
  const auto sent = bodies(output());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find(R"("type":"tavrel.presence","installed":true,"version":"0.5.0",)"
                         R"("protocol":2,"busy":true,"error":null})"),
            std::string::npos);
  // The busy path returns before the tray starts and before "host exiting" is logged.
  EXPECT_EQ(tray_starts, 0);
  const auto starting = logs.find("host starting");
  ASSERT_EQ(starting.size(), 1u);
  EXPECT_EQ(starting[0].text(), R"(host starting version="0.5.0" protocol=2)");
  EXPECT_TRUE(logs.find("host exiting").empty());
}

TEST_F(HostLifeCycleTest, AnUnavailableMutexExitsWithOne) {
  core::testing::LogCapture logs;
  EXPECT_EQ(run_host_life_cycle(deps(SessionMutex::Kind::Unavailable, "")), core::ExitCode::Failed);
  const auto errors = logs.find("session mutex unavailable; refusing to capture");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, core::log::Level::Error);
  EXPECT_EQ(errors[0].text(), "session mutex unavailable; refusing to capture error=access denied");
  EXPECT_TRUE(output().empty());
  EXPECT_EQ(tray_starts, 0);
}

TEST_F(HostLifeCycleTest, RunsWithoutATrayAndExitsCleanAtTheEndOfInput) {
  core::testing::LogCapture logs;
  platform::sim::reset_shell();
  // Makes the simulated tray window registration fail, so the host must run on without a tray.
  platform::sim::fail_shell_call("RegisterClassExW", 1410);
  const std::string hello =
      R"({"type":"tavrel.hello","request_id":"1","protocol":2,"app_version":"9"})";
  // A single hello frame followed by the end of input lets the host answer and then exit Clean.
  EXPECT_EQ(run_host_life_cycle(deps(SessionMutex::Kind::Acquired, frame(hello))),
            core::ExitCode::Clean);
  const auto sent = bodies(output());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].find(R"("type":"tavrel.presence")"), std::string::npos);
  EXPECT_NE(sent[1].find(R"("type":"tavrel.ack","request_id":"1","ok":true)"), std::string::npos);
  // Both frames carry the host's one incarnation.
  EXPECT_EQ(sent[0].substr(0, 54), sent[1].substr(0, 54));

  // The failed tray start is tried exactly once and is logged as an error, not treated as fatal.
  EXPECT_EQ(tray_starts, 1);
  const auto tray = logs.find("tray unavailable");
  ASSERT_EQ(tray.size(), 1u);
  EXPECT_EQ(tray[0].level, core::log::Level::Error);
  EXPECT_EQ(tray[0].text(), "tray unavailable error=Could not register tray window");
  const auto allowlist = logs.find("allowlist");
  ASSERT_EQ(allowlist.size(), 1u);
  EXPECT_NE(allowlist[0].text().find("source=\""), std::string::npos);
  EXPECT_EQ(logs.find("stdin closed; stopping everything").size(), 1u);
  const auto exiting = logs.find("host exiting");
  ASSERT_EQ(exiting.size(), 1u);
  EXPECT_EQ(exiting[0].text(), "host exiting exit=Clean");
}

TEST_F(HostLifeCycleTest, AFramingErrorExitsWithTwo) {
  core::testing::LogCapture logs;
  const std::string oversized("\x01\x00\x10\x00", 4);  // 1,048,577 bytes announced
  // The prefix is rejected before any body is read, so the host replies with nothing, not even a
  // presence frame, and exits Fatal.
  EXPECT_EQ(run_host_life_cycle(deps(SessionMutex::Kind::Acquired, oversized)),
            core::ExitCode::Fatal);
  const auto exiting = logs.find("host exiting");
  ASSERT_EQ(exiting.size(), 1u);
  EXPECT_EQ(exiting[0].text(), "host exiting exit=Fatal");
  EXPECT_TRUE(bodies(output()).empty());
}

}  // namespace
}  // namespace zarn::host
