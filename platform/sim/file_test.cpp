#include "platform/api/file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>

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
  EXPECT_TRUE(platform::create_directories(root_ / "a" / "b" / "c" / ""));
  EXPECT_TRUE(platform::create_directories(fs::path()));
}

TEST_F(FolderTest, CreateDirectoriesFailsOnAFileInTheWay) {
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
  EXPECT_FALSE(platform::path_exists(root_ / "file" / "below"));
  EXPECT_FALSE(platform::path_exists(fs::path()));
}

}  // namespace
}  // namespace zarn::platform
