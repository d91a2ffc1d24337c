/*
 * Tests the connection-state writer against a real state file in a per-test folder that
 * ZARN_TAVREL_STATE_DIR points to. Admissions are made by opening fake sockets on a fake capture,
 * then the queued writers are run. The tests check that the last host wins and other members are
 * kept, that a chain of writers on a real pool finishes in order, and that a failed write is only
 * logged.
 */
#include "session/connection_state.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/testing/log_capture.hpp"
#include "core/testing/text_file.hpp"
#include "session/testing/session_fixture.hpp"

namespace zarn::host {
namespace {

namespace fs = std::filesystem;

using core::testing::read_text;

class ConnectionStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep concurrent or repeated runs from sharing a folder.
    dir_ = fs::temp_directory_path() /
           ("zarn-connection-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("ZARN_TAVREL_STATE_DIR", dir_.c_str(), 1);
    ::unsetenv("LOCALAPPDATA");
  }
  void TearDown() override {
    ::unsetenv("ZARN_TAVREL_STATE_DIR");
    fs::remove_all(dir_);
  }
  fs::path state_path() const { return dir_ / "state.json"; }

  // Admits a new socket of the capture, connecting to `api_host`.
  void admit(std::string api_host) {
    h.session->capture->api_host = std::move(api_host);
    h.open_fake_socket(true);
  }

  testing::SessionHarness h;
  fs::path dir_;
};

TEST_F(ConnectionStateTest, EachAdmissionRecordsTheHostInOrderKeepingTheOtherMembers) {
  std::ofstream(state_path(), std::ios::binary) << R"({"installed_version":"x"})";
  h.begin_fake_capture();
  admit("a.tavrel.example");
  ASSERT_TRUE(h.session->connection_state_writer);
  const std::uint64_t first = h.session->connection_state_writer->id();
  admit("b.tavrel.example");
  // The newest writer holds its predecessor and writes after it.
  EXPECT_NE(h.session->connection_state_writer->id(), first);
  // Both writers are queued. The newest one joins the first, so the file ends with
  // "b.tavrel.example".
  EXPECT_EQ(h.executor.queued(), 2u);
  h.executor.run_all();
  const std::string written = read_text(state_path());
  // The rewritten file has its keys in sorted order and a UTC time in milliseconds, and it keeps
  // the installed_version that was already there.
  EXPECT_TRUE(std::regex_match(
      written, std::regex(R"(\{"api_host":"b\.tavrel\.example",)" +
                          std::string(R"("at":"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z",)") +
                          R"("installed_version":"x"\})")))
      << written;
  EXPECT_TRUE(h.session->connection_state_writer->finished());
}

TEST_F(ConnectionStateTest, AWriteAfterAnotherWaitsForIt) {
  // A real pool runs the 20 writers concurrently. Joining the newest waits for the whole chain, so
  // the last host must be the one in the file.
  runtime::BlockingPool pool;
  PoolExecutor executor(pool);
  h.session->env.blocking = &executor;
  h.begin_fake_capture();
  for (int i = 0; i < 20; ++i) admit("h" + std::to_string(i) + ".tavrel.example");
  ASSERT_TRUE(h.session->connection_state_writer);
  (void)h.session->connection_state_writer->join();
  h.session->env.blocking = &h.executor;
  EXPECT_NE(read_text(state_path()).find(R"("api_host":"h19.tavrel.example")"), std::string::npos);
}

TEST_F(ConnectionStateTest, AFailedWriteIsLoggedAndTheCaptureGoesOn) {
  // The state folder is a file: the write cannot succeed.
  std::ofstream(dir_ / "blocker") << "x";
  ::setenv("ZARN_TAVREL_STATE_DIR", (dir_ / "blocker").c_str(), 1);
  h.begin_fake_capture();
  core::testing::LogCapture logs;
  admit("a.tavrel.example");
  h.executor.run_all();
  const auto warned = logs.find("could not persist last successful connection");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, core::log::Level::Warn);
  EXPECT_TRUE(h.session->capture);
  EXPECT_TRUE(h.session->capture->phase.is(CapturePhase::Kind::Admitted));
}

}  // namespace
}  // namespace zarn::host
