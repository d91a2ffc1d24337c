#include "logging/rotating_log_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "core/testing/text_file.hpp"

namespace zarn::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kCap = 100;

using core::testing::read_text;

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A line of exactly `n` bytes, newline included.
std::string line_of(std::size_t n, char fill = 'a') {
  return std::string(n - 1, fill) + "\n";
}

class RotatingLogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("h-log-rotation-" + std::to_string(std::random_device{}()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    path_ = dir_ / kLogFileName;
    rotated_ = rotated_log_path(path_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // The real file operations, with failures and calls counted on demand.
  LogFileOps ops() {
    return LogFileOps{
        .open =
            [this](const fs::path& p) -> std::expected<platform::AppendFile, platform::OsError> {
          ++opens_;
          if (fail_open_) return std::unexpected(platform::OsError{platform::kErrorAccessDenied});
          return platform::AppendFile::open(p);
        },
        .rename = [this](const fs::path& from,
                         const fs::path& to) -> std::expected<void, platform::OsError> {
          ++renames_;
          return platform::rename_replace(from, to);
        },
        .is_file_at =
            [this](const platform::AppendFile& file, const fs::path& p) {
              ++path_lookups_;
              return file.is_file_at(p);
            },
        .now = [this] { return now_; },
    };
  }

  RotatingLogFile open_log() {
    auto log = RotatingLogFile::open(path_, kCap, ops());
    EXPECT_TRUE(log.has_value());
    return std::move(*log);
  }

  fs::path dir_, path_, rotated_;
  std::chrono::steady_clock::time_point now_{};
  bool fail_open_ = false;
  int opens_ = 0;
  int renames_ = 0;
  int path_lookups_ = 0;
};

TEST_F(RotatingLogFileTest, SizeStartsAtTheExistingLength) {
  write_text(path_, "earlier\n");
  auto log = open_log();
  EXPECT_EQ(log.size(), 8u);
  ASSERT_TRUE(rotating_log_write(log, "next\n"));
  EXPECT_EQ(read_text(path_), "earlier\nnext\n");
  EXPECT_EQ(log.size(), 13u);
}

TEST_F(RotatingLogFileTest, ExactlyAtCapStaysThenNextLineRotates) {
  auto log = open_log();
  ASSERT_TRUE(rotating_log_write(log, line_of(60)));
  ASSERT_TRUE(rotating_log_write(log, line_of(40, 'b')));
  EXPECT_EQ(log.size(), kCap);
  EXPECT_FALSE(fs::exists(rotated_));

  ASSERT_TRUE(rotating_log_write(log, "c\n"));
  EXPECT_EQ(read_text(rotated_), line_of(60) + line_of(40, 'b'));
  EXPECT_EQ(read_text(path_), "c\n");
  EXPECT_EQ(log.size(), 2u);
  EXPECT_FALSE(log.retry_after());
}

TEST_F(RotatingLogFileTest, RotationReplacesAnOlderRotatedFile) {
  write_text(rotated_, "much older\n");
  write_text(path_, line_of(90));
  auto log = open_log();
  ASSERT_TRUE(rotating_log_write(log, line_of(20, 'n')));
  EXPECT_EQ(read_text(rotated_), line_of(90));
  EXPECT_EQ(read_text(path_), line_of(20, 'n'));
}

TEST_F(RotatingLogFileTest, HugeLineGoesWholeIntoAnEmptyFile) {
  auto log = open_log();
  ASSERT_TRUE(rotating_log_write(log, line_of(250)));
  EXPECT_EQ(read_text(path_), line_of(250));
  EXPECT_FALSE(fs::exists(rotated_));
  // Into a non-empty file it rotates first, then fills the new empty file.
  ASSERT_TRUE(rotating_log_write(log, line_of(300, 'z')));
  EXPECT_EQ(read_text(rotated_), line_of(250));
  EXPECT_EQ(read_text(path_), line_of(300, 'z'));
}

TEST_F(RotatingLogFileTest, FailedRenameGrowsToTwiceTheCapAndRetriesAfterHoldOff) {
  write_text(path_, line_of(90));
  // A non-empty folder in the way of ".1" makes the real rename fail.
  fs::create_directories(rotated_ / "in-the-way");
  auto log = open_log();

  ASSERT_TRUE(rotating_log_write(log, line_of(20)));  // rename fails, same file reopened
  EXPECT_EQ(renames_, 1);
  EXPECT_EQ(log.retry_after(), now_ + kRotationHoldOff);
  EXPECT_EQ(log.size(), 110u);

  ASSERT_TRUE(rotating_log_write(log, line_of(80)));  // 190: held off, written
  ASSERT_TRUE(rotating_log_write(log, line_of(11)));  // 201 > 2 x cap: dropped, not an error
  EXPECT_EQ(fs::file_size(path_), 190u);
  now_ += kRotationHoldOff - 1s;
  ASSERT_TRUE(rotating_log_write(log, line_of(10)));  // 200: still held off, written
  EXPECT_EQ(renames_, 1);
  EXPECT_EQ(fs::file_size(path_), 200u);

  fs::remove_all(rotated_);
  now_ += 1s;
  ASSERT_TRUE(rotating_log_write(log, "after\n"));
  EXPECT_EQ(renames_, 2);
  EXPECT_EQ(fs::file_size(rotated_), 200u);
  EXPECT_EQ(read_text(path_), "after\n");
  EXPECT_FALSE(log.retry_after());
}

TEST_F(RotatingLogFileTest, FailedReopenClosesTheLogUntilTheNextAttempt) {
  write_text(path_, line_of(90));
  auto log = open_log();
  fail_open_ = true;

  auto first = rotating_log_write(log, line_of(20));  // renamed, reopen fails
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().full(), "log file is closed");
  EXPECT_FALSE(log.is_open());
  EXPECT_EQ(log.size(), 90u);
  EXPECT_EQ(log.retry_after(), now_ + kRotationHoldOff);
  EXPECT_EQ(read_text(rotated_), line_of(90));

  // Within the cap, or past it while held off: the file is closed.
  for (std::size_t n : {5, 20}) {
    auto result = rotating_log_write(log, line_of(n));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full(), "log file is closed");
  }
  EXPECT_TRUE(rotating_log_write(log, line_of(150)));  // past twice the cap: dropped
  EXPECT_EQ(renames_, 1);
  EXPECT_EQ(opens_, 2);

  // After the hold-off a line crossing the cap tries again: nothing to rename, but
  // the reopen works, so rotation is held off once more.
  fail_open_ = false;
  now_ += kRotationHoldOff;
  ASSERT_TRUE(rotating_log_write(log, line_of(20, 'r')));
  EXPECT_EQ(renames_, 2);
  EXPECT_TRUE(log.is_open());
  EXPECT_EQ(read_text(path_), line_of(20, 'r'));
  EXPECT_EQ(read_text(rotated_), line_of(90));
  EXPECT_EQ(log.retry_after(), now_ + kRotationHoldOff);
}

TEST_F(RotatingLogFileTest, LinesOfAnotherWriterCountTowardsTheCap) {
  auto log = open_log();
  ASSERT_TRUE(rotating_log_write(log, line_of(10, 'h')));
  {
    // The command line appending to the file a running host keeps open.
    auto other = platform::AppendFile::open(path_);
    ASSERT_TRUE(other);
    const std::string text = line_of(85, 'c');
    ASSERT_TRUE(other->write_all(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  }
  ASSERT_TRUE(rotating_log_write(log, line_of(10, 'h')));  // 95 + 10 > cap
  EXPECT_EQ(read_text(rotated_), line_of(10, 'h') + line_of(85, 'c'));
  EXPECT_EQ(read_text(path_), line_of(10, 'h'));
}

TEST_F(RotatingLogFileTest, ARotationByAnotherWriterIsFollowedNotRepeated) {
  auto host = open_log();
  auto cli = open_log();
  ASSERT_TRUE(rotating_log_write(host, line_of(60, 'h')));
  ASSERT_TRUE(rotating_log_write(cli, line_of(50, 'c')));  // 60 + 50 > cap: rotates
  EXPECT_EQ(read_text(rotated_), line_of(60, 'h'));
  EXPECT_EQ(read_text(path_), line_of(50, 'c'));
  const int renames = renames_;

  // The host's handle now holds ".1". A line that fits there still goes there: the path
  // is not looked at before a rotation is due.
  ASSERT_TRUE(rotating_log_write(host, line_of(20, 'h')));
  EXPECT_EQ(read_text(rotated_), line_of(60, 'h') + line_of(20, 'h'));
  // The next line would pass the cap: the host finds the new file and moves over to it,
  // where the line fits, instead of rotating again over the history in ".1".
  ASSERT_TRUE(rotating_log_write(host, line_of(30, 'h')));
  EXPECT_EQ(renames_, renames);
  EXPECT_EQ(read_text(rotated_), line_of(60, 'h') + line_of(20, 'h'));
  EXPECT_EQ(read_text(path_), line_of(50, 'c') + line_of(30, 'h'));
  EXPECT_EQ(host.size(), 80u);

  // Once the new file is full too, the host rotates it as usual.
  ASSERT_TRUE(rotating_log_write(host, line_of(30, 'h')));
  EXPECT_EQ(renames_, renames + 1);
  EXPECT_EQ(read_text(rotated_), line_of(50, 'c') + line_of(30, 'h'));
  EXPECT_EQ(read_text(path_), line_of(30, 'h'));
}

// Looking the path up costs a call by name per line (on Windows an open and a query of
// the file's identity); it is done only for a line that would rotate the file.
TEST_F(RotatingLogFileTest, ThePathIsLookedUpOnlyWhenARotationIsDue) {
  auto log = open_log();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(rotating_log_write(log, line_of(20)));  // 100: at cap
  EXPECT_EQ(path_lookups_, 0);
  ASSERT_TRUE(rotating_log_write(log, line_of(10)));
  EXPECT_EQ(path_lookups_, 1);
  EXPECT_EQ(renames_, 1);
  ASSERT_TRUE(rotating_log_write(log, line_of(10)));
  EXPECT_EQ(path_lookups_, 1);
}

TEST_F(RotatingLogFileTest, LinesAreMadeValidAndRedactedBeforeCounting) {
  auto log = open_log();
  ASSERT_TRUE(rotating_log_write(log, "token=\"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig\" \xff\n"));
  const std::string expected = "token=\"[redacted]\" \xEF\xBF\xBD\n";
  EXPECT_EQ(read_text(path_), expected);
  EXPECT_EQ(log.size(), expected.size());
}

TEST_F(RotatingLogFileTest, OpenFailsWhenThePathIsAFolder) {
  fs::create_directories(path_);
  EXPECT_FALSE(RotatingLogFile::open(path_, kCap, ops()));
}

}  // namespace
}  // namespace zarn::host
