#include "support/support_zip/log_bundle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/testing/text_file.hpp"
#include "support/support_zip/testing/zip_reader.hpp"

namespace zarn::host::support_zip {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kStamp = "20260101-120000";
constexpr const char* kArchiveName = "zarn-tavrel-logs-Front-Desk-2-20260101-120000.zip";

// Takes `budget` bytes, then fails: a disk that fills up part-way.
class FailAfter final : public ByteSink {
 public:
  FailAfter(ByteSink& inner, std::size_t budget) : inner_(inner), budget_(budget) {}
  core::Result<void> write(std::span<const std::uint8_t> bytes) override {
    if (bytes.size() > budget_) return core::fail("injected write fault");
    budget_ -= bytes.size();
    return inner_.write(bytes);
  }

 private:
  ByteSink& inner_;
  std::size_t budget_;
};

class LogBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("zarn-bundle-" + std::to_string(std::random_device{}()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    logs_ = root_ / "logs";
    out_ = root_ / "out" / "nested";
    fs::create_directories(logs_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  LogBundleRequest request() const {
    return LogBundleRequest{
        .log_dir = logs_,
        .output_dir = out_,
        .machine_name = "Front Desk #2",
        .timestamp = kStamp,
        .state = nullptr,
        .diagnose = nlohmann::json{{"version", "0.5.0"}, {"reachability", nlohmann::json::array()}},
        .about = {.version = "0.5.0",
                  .local_time = "not collected (CLI timestamps use UTC)",
                  .utc_time = "2026-01-01T12:00:00.000Z",
                  .windows_build = std::nullopt}};
  }

  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static void sparse(const fs::path& path, std::uintmax_t size) {
    write(path, "");
    fs::resize_file(path, size);
  }

  std::vector<testing::ZipEntry> read_archive(const fs::path& path) const {
    const std::string bytes = core::testing::read_text(path);
    auto entries = testing::read_zip(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_TRUE(entries) << entries.error().full();
    return entries ? *entries : std::vector<testing::ZipEntry>{};
  }

  static std::vector<std::string> names(const std::vector<testing::ZipEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
  }

  std::vector<fs::path> files_in(const fs::path& dir) const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path());
    return out;
  }

  fs::path root_;
  fs::path logs_;
  fs::path out_;
};

TEST_F(LogBundleTest, LogsInNameOrderThenStateDiagnoseAndAbout) {
  write(logs_ / "zarn-tavrel.log", "current\n");
  write(logs_ / "zarn-tavrel.log.1", "rotated\n");
  write(logs_ / "B.log", "upper case sorts first\n");
  write(logs_ / "Access-Token.log", "Bearer secret");
  write(root_ / "target.log", "small");
  fs::create_symlink(root_ / "target.log", logs_ / "link.log");
  fs::create_directory(logs_ / "old");
  sparse(logs_ / "huge.log", kMaxLogFileBytes + 1);
  sparse(logs_ / "exact.log", kMaxLogFileBytes);
  ASSERT_EQ(::mkfifo((logs_ / "fifo.log").c_str(), 0644), 0);  // opened without waiting

  auto req = request();
  req.state = nlohmann::json{{"api_host", "api.example.test"}, {"at", "2026-01-01T00:00:00Z"}};
  const auto path = write_log_bundle(req);
  ASSERT_TRUE(path) << path.error().full();
  EXPECT_EQ(*path, out_ / kArchiveName);

  const auto entries = read_archive(*path);
  EXPECT_THAT(names(entries),
              ElementsAre("logs/B.log", "logs/exact.log", "logs/fifo.log", "logs/zarn-tavrel.log",
                          "logs/zarn-tavrel.log.1", "state.json", "diagnose.json", "about.txt"));
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_EQ(entries[0].data, "upper case sorts first\n");
  EXPECT_EQ(entries[1].data, std::string(kMaxLogFileBytes, '\0'));
  EXPECT_EQ(entries[2].data, "");
  EXPECT_EQ(entries[3].data, "current\n");
  EXPECT_EQ(entries[5].data,
            "{\n  \"api_host\": \"api.example.test\",\n  \"at\": \"2026-01-01T00:00:00Z\"\n}\n");
  EXPECT_EQ(entries[6].data, "{\n  \"reachability\": [],\n  \"version\": \"0.5.0\"\n}\n");
  EXPECT_EQ(entries[7].data,
            "version: 0.5.0\n"
            "protocol: 3\n"
            "windows build: unavailable\n"
            "local time: not collected (CLI timestamps use UTC)\n"
            "UTC time: 2026-01-01T12:00:00.000Z\n"
            "\n"
            "skipped files:\n"
            "- Access-Token.log: skipped (name contains token)\n"
            "- huge.log: skipped (larger than 50 MiB)\n"
            "- link.log: skipped (symbolic link)\n");
}

TEST_F(LogBundleTest, EmptyLogFolderGivesThreeEntries) {
  const auto path = write_log_bundle(request());
  ASSERT_TRUE(path) << path.error().full();
  const auto entries = read_archive(*path);
  EXPECT_THAT(names(entries), ElementsAre("state.json", "diagnose.json", "about.txt"));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].data, "null\n");
  EXPECT_EQ(std::count(entries[2].data.begin(), entries[2].data.end(), '\n'), 5);
}

TEST_F(LogBundleTest, ArchiveInsideTheLogFolderIsCopiedAtItsSizeWhenOpened) {
  auto req = request();
  req.output_dir = logs_;
  const auto path = write_log_bundle(req);
  ASSERT_TRUE(path) << path.error().full();
  const auto entries = read_archive(*path);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, std::string("logs/") + kArchiveName);
  EXPECT_EQ(entries[0].data, "");
}

// Refusals before the archive exists: nothing is created, not even the output folder.
TEST_F(LogBundleTest, RefusesBeforeCreatingAnything) {
  const struct {
    const char* name;
    void (*change)(LogBundleRequest&);
    const char* message;
  } cases[] = {
      {"ForbiddenKey",
       [](LogBundleRequest& r) {
         r.diagnose["deep"] = {{"accessToken", "x"}};
       },
       "forbidden diagnose JSON key: accessToken"},
      {"HyphenOnePlaceEarly", [](LogBundleRequest& r) { r.timestamp = "2026010-1120000"; },
       "filename timestamp must have yyyyMMdd-HHmmss form"},
      {"Underscore", [](LogBundleRequest& r) { r.timestamp = "20260101_120000"; },
       "filename timestamp must have yyyyMMdd-HHmmss form"},
      {"DigitShort", [](LogBundleRequest& r) { r.timestamp = "20260101-12000"; },
       "filename timestamp must have yyyyMMdd-HHmmss form"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = request();
    c.change(req);
    const auto result = write_log_bundle(req);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full(), c.message);
    EXPECT_FALSE(fs::exists(root_ / "out"));
  }
}

TEST_F(LogBundleTest, OutputFolderThatCannotBeMade) {
  write(root_ / "out", "a file in the way");
  const auto result = write_log_bundle(request());
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().full(),
              StartsWith("create bundle output directory " + out_.string() + ": "));
}

TEST_F(LogBundleTest, NeverReplacesAnExistingFileOrLink) {
  fs::create_directories(out_);
  const auto taken = out_ / kArchiveName;
  for (const bool as_link : {false, true}) {
    SCOPED_TRACE(as_link ? "dangling link" : "file");
    fs::remove(taken);
    if (as_link) {
      fs::create_symlink(root_ / "nowhere", taken);
    } else {
      write(taken, "earlier bundle");
    }
    const auto result = write_log_bundle(request());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full(),
              "bundle already exists: " + taken.string() + ": The file exists. (os error 80)");
    if (as_link) {
      EXPECT_TRUE(fs::is_symlink(taken));
      EXPECT_FALSE(fs::exists(root_ / "nowhere"));
    } else {
      EXPECT_EQ(core::testing::read_text(taken), "earlier bundle");
    }
  }
}

// Any failure after the archive was created deletes it; the output folder stays.
TEST_F(LogBundleTest, FailuresAfterCreationLeaveNoArchive) {
  write(logs_ / "zarn-tavrel.log", std::string(300'000, 'x') + "\n");
  std::mt19937 random(1);
  std::string noise(200'000, '\0');
  for (auto& c : noise) c = static_cast<char>(random());
  write(logs_ / "zarn-tavrel.log.1", noise);

  const struct {
    const char* name;
    BundleWriterSeams seams;
    bool remove_logs;
    const char* message;
  } cases[] = {
      {"MissingLogFolder", {}, true, nullptr},
      {"WriteFailsPartWay",
       {.wrap_archive = [](ByteSink& file) -> std::unique_ptr<ByteSink> {
         return std::make_unique<FailAfter>(file, 100'000);
       }},
       false,
       "write log bundle: injected write fault"},
      {"WriteFailsAtTheEnd",
       {.wrap_archive = [](ByteSink& file) -> std::unique_ptr<ByteSink> {
         return std::make_unique<FailAfter>(file, 201'000);
       }},
       false,
       "write log bundle: injected write fault"},
      {"TooManyEntries",
       {.limits = {.max_entries = 3}},
       false,
       "write log bundle: zip archive too large without ZIP64: more than 3 entries"},
      {"OffsetPastTheLimit",
       {.limits = {.max_size_or_offset = 150'000}},
       false,
       "write log bundle: zip archive too large without ZIP64: uncompressed size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path logs = c.remove_logs ? root_ / "no-such-folder" : logs_;
    auto req = request();
    req.log_dir = logs;
    const auto result = write_log_bundle(req, c.seams);
    ASSERT_FALSE(result);
    if (c.message != nullptr) {
      EXPECT_THAT(result.error().full(), StartsWith(c.message));
    } else {
      EXPECT_EQ(result.error().full(), "write log bundle: read log directory " + logs.string() +
                                           ": The system cannot find the file specified. (os "
                                           "error 2)");
    }
    EXPECT_TRUE(fs::is_directory(out_));
    EXPECT_TRUE(files_in(out_).empty());
  }
}

}  // namespace
}  // namespace zarn::host::support_zip
