/*
 * Tests the file facility against a real temporary folder: each test gets a fresh root named by a
 * random number and the test's name, holding a regular file that stands in the way of folder
 * creation. Most checks are tables of paths with their expected codes or outcomes, run in a loop
 * that prints the failing path. Reads run on a detached thread with a timeout, so an open or read
 * that blocks fails its case instead of hanging the suite.
 */
#include "platform/api/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>

namespace zarn::platform {
namespace {

namespace fs = std::filesystem;

class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("p-folders-" + std::to_string(std::random_device{}()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_);
    std::ofstream(root_ / "file") << "in the way";
  }
  void TearDown() override {
    std::error_code ignored;
    // Errors are ignored so that a failed cleanup does not fail the test.
    fs::remove_all(root_, ignored);
  }

  fs::path root_;
};

// One folder at a time reports the two cases the portable code acts on with the codes
// CreateDirectoryW gives.
TEST_F(FolderTest, CreateDirectoryReportsAMissingParentAndATakenName) {
  EXPECT_TRUE(platform::create_directory(root_ / "one"));
  EXPECT_TRUE(platform::is_directory(root_ / "one"));

  struct Case {
    fs::path path;
    std::uint32_t code;
  };
  // A missing parent gives the path-not-found code; a name taken by a folder or by a file gives
  // already-exists.
  const Case cases[] = {
      {root_ / "missing" / "child", kErrorPathNotFound},
      {root_ / "one", kErrorAlreadyExists},
      {root_ / "file", kErrorAlreadyExists},
  };
  for (const Case& c : cases) {
    const auto made = platform::create_directory(c.path);
    ASSERT_FALSE(made) << c.path;
    EXPECT_EQ(made.error().code, c.code) << c.path;
  }
  EXPECT_FALSE(platform::is_directory(root_ / "file"));
  EXPECT_FALSE(platform::is_directory(root_ / "missing"));
}

TEST_F(FolderTest, CreateDirectoriesMakesEveryMissingParentAndAcceptsAnExistingFolder) {
  const fs::path deep = root_ / "a" / "b" / "c";
  EXPECT_TRUE(platform::create_directories(deep));
  EXPECT_TRUE(platform::is_directory(deep));
  EXPECT_TRUE(platform::create_directories(deep));  // there already
  // A trailing separator still names the same existing folder.
  EXPECT_TRUE(platform::create_directories(root_ / "a" / "b" / "c" / ""));
  // An empty path is nothing to create and succeeds.
  EXPECT_TRUE(platform::create_directories(fs::path()));
}

TEST_F(FolderTest, CreateDirectoriesFailsOnAFileInTheWay) {
  // Both the file itself and a path below it fail with already-exists, so a file anywhere on the
  // way is reported the same.
  for (const fs::path& path : {root_ / "file", root_ / "file" / "logs" / "deeper"}) {
    const auto made = platform::create_directories(path);
    ASSERT_FALSE(made) << path;
    EXPECT_EQ(made.error().code, kErrorAlreadyExists) << path;
  }
}

TEST_F(FolderTest, PathExistsForFilesAndFoldersOnly) {
  EXPECT_TRUE(platform::path_exists(root_ / "file"));
  EXPECT_TRUE(platform::path_exists(root_));
  EXPECT_FALSE(platform::path_exists(root_ / "missing"));
  // stat fails below a regular file, so such a path never exists.
  EXPECT_FALSE(platform::path_exists(root_ / "file" / "below"));
  EXPECT_FALSE(platform::path_exists(fs::path()));
}

// What read_regular_file gave, in short: "bytes N", "system N" (the code), "folder",
// "pipe", "device", "other" or "too large".
std::string read_outcome(const fs::path& path, std::size_t max_bytes) {
  const auto read = platform::read_regular_file(path, max_bytes);
  // Only the size is reported for bytes; the content is checked once after the table.
  if (read) return "bytes " + std::to_string(read->size());
  switch (read.error().reason) {
    case ReadFileError::Reason::System:
      return "system " + std::to_string(read.error().error.code);
    case ReadFileError::Reason::TooLarge:
      return "too large";
    case ReadFileError::Reason::NotRegular:
      break;
  }
  switch (read.error().kind) {
    case SpecialFileKind::Folder:
      return "folder";
    case SpecialFileKind::Pipe:
      return "pipe";
    case SpecialFileKind::Device:
      return "device";
    case SpecialFileKind::Other:
      break;
  }
  return "other";
}

TEST_F(FolderTest, ReadRegularFileReadsOnlyARegularFileUpToTheLimit) {
  std::ofstream(root_ / "ten", std::ios::binary) << "0123456789";
  fs::create_symlink(root_ / "ten", root_ / "link");
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::size_t max_bytes;
    std::string outcome;
  };
  // "system 2" is the code for a missing file; /dev/zero would never end, so it must be refused as
  // a device before any read.
  const Case cases[] = {
      {root_ / "ten", 10, "bytes 10"},     {root_ / "ten", 1024, "bytes 10"},
      {root_ / "ten", 9, "too large"},     {root_ / "link", 10, "bytes 10"},  // links are followed
      {root_ / "missing", 10, "system 2"}, {root_, 10, "folder"},
      {root_ / "fifo", 10, "pipe"},  // no writer: opening it must not wait for one
      {"/dev/zero", 10, "device"},         {"/dev/null", 10, "device"},
  };
  for (const Case& c : cases) {
    // On a thread of its own, so that a read that blocks fails the case instead of
    // hanging the test; a writer then releases it.
    std::packaged_task<std::string()> task([&c] { return read_outcome(c.path, c.max_bytes); });
    std::future<std::string> outcome = task.get_future();
    // Detached so a blocked read cannot keep the test from finishing; the task holds the case by
    // reference, so each case is waited for before the loop moves on.
    std::thread(std::move(task)).detach();
    if (outcome.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << c.path << " blocked";
      ::close(::open(c.path.c_str(), O_WRONLY | O_NONBLOCK));
      // Opening the FIFO for writing releases a reader blocked in open; waiting here keeps the
      // thread from outliving the case it refers to.
      outcome.wait();
      continue;
    }
    EXPECT_EQ(outcome.get(), c.outcome) << c.path << " " << c.max_bytes;
  }
  const auto read = platform::read_regular_file(root_ / "ten", 10);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(read->begin(), read->end()), "0123456789");
}

}  // namespace
}  // namespace zarn::platform
