/*
 * Tests the record's JSON format directly and its file handling through the environment variables
 * that choose the folder. The fixture points ZARN_TAVREL_STATE_DIR at a fresh per-test folder and
 * clears LOCALAPPDATA, so state_file_path resolves to state_path() and no test sees another test's
 * file.
 */
#include "config/state_file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/testing/text_file.hpp"

namespace zarn::host {
namespace {

namespace fs = std::filesystem;

using core::testing::read_text;

void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  // Binary mode keeps the bytes as given, so the leading and raw bytes of the malformed cases
  // reach the file unchanged.
  std::ofstream(path, std::ios::binary) << text;
}

class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and test name keep concurrent runs and separate tests apart; the folder is
    // removed first so a leftover from an earlier run cannot change the outcome.
    dir_ = fs::temp_directory_path() /
           ("zarn-state-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    ::setenv("ZARN_TAVREL_STATE_DIR", (dir_ / "state").c_str(), 1);
    ::unsetenv("LOCALAPPDATA");
  }
  void TearDown() override {
    ::unsetenv("ZARN_TAVREL_STATE_DIR");
    fs::remove_all(dir_);
  }
  fs::path state_path() const { return dir_ / "state" / "state.json"; }

  fs::path dir_;
};

TEST(StateFileFormat, SerializesCompactInMemberOrder) {
  StateFile state;
  // An empty record writes as "{}". The members below are set out of order to show that output
  // follows declaration order and that quotes are escaped.
  EXPECT_EQ(serialize_state(state), "{}");
  state.last_session_id = *core::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  state.system_device_id = "sys";
  state.at = "2026-01-02T03:04:05.006Z";
  state.api_host = "api.tavrel.example";
  state.installed_version = "1.2";
  state.mic_device_id = "mic \"1\"";
  EXPECT_EQ(serialize_state(state),
            R"({"api_host":"api.tavrel.example","at":"2026-01-02T03:04:05.006Z",)"
            R"("installed_version":"1.2","mic_device_id":"mic \"1\"","system_device_id":"sys",)"
            R"("last_session_id":"0f8fad5b-d9cb-469f-a165-70867728950e"})");
  EXPECT_EQ(parse_state(serialize_state(state)).value(), state);
}

TEST(StateFileFormat, AcceptsAnyOrderNullsAndUnknownMembers) {
  // Whitespace around the object, a nested unknown member and a null member are all accepted.
  const auto state =
      parse_state(R"( {"mic_device_id":null,"extra":{"a":[1,2]},"at":"t","api_host":"h"} )");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->api_host, "h");
  EXPECT_EQ(state->at, "t");
  EXPECT_FALSE(state->mic_device_id);
}

TEST(StateFileFormat, RefusesMalformedFiles) {
  // Refused in turn: empty text, three bytes before the brace, an array, a duplicate known member,
  // a number, a bad UUID, trailing text, a raw 0xFF byte in a string and an unclosed object.
  const char* cases[] = {
      "",
      "\xEF\xBB\xBF{}",
      "[]",
      "{\"api_host\":\"a\",\"api_host\":\"b\"}",
      "{\"api_host\":1}",
      "{\"last_session_id\":\"not-a-uuid\"}",
      "{} {}",
      "{\"api_host\":\"\xFF\"}",
      "{\"api_host\":\"a\"",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_state(text)) << text;
}

TEST_F(StateFileTest, FirstUpdateCreatesTheFolderAndWritesHostAndTime) {
  // No file exists yet, so there is no last connection.
  EXPECT_FALSE(read_last_successful_connection());
  ASSERT_TRUE(update_last_successful_connection("api.tavrel.example"));
  const auto text = read_text(state_path());
  const std::regex expected(
      R"(\{"api_host":"api\.tavrel\.example","at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"\})");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
  const auto last = read_last_successful_connection();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->api_host, "api.tavrel.example");
  // Nothing but the file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(state_path().parent_path()), {}), 1);
}

TEST_F(StateFileTest, UpdateKeepsKnownMembersAndDropsUnknownOnes) {
  write_text(state_path(),
             R"({"installed_version":"9","mic_device_id":null,"x":1,"system_device_id":"s",)"
             R"("last_session_id":"0f8fad5b-d9cb-469f-a165-70867728950e","api_host":"old"})");
  ASSERT_TRUE(update_last_successful_connection("new.example"));
  const auto state = load_state(state_path());
  EXPECT_EQ(state.api_host, "new.example");
  EXPECT_EQ(state.installed_version, "9");
  EXPECT_EQ(state.system_device_id, "s");
  EXPECT_TRUE(state.last_session_id);
  // A null member read as absent stays absent, and the unknown "x" is not written back.
  EXPECT_FALSE(state.mic_device_id);
  EXPECT_EQ(read_text(state_path()).find("\"x\""), std::string::npos);
}

TEST_F(StateFileTest, MalformedFileIsReplacedByTheNextUpdate) {
  write_text(state_path(), "\xEF\xBB\xBF{\"installed_version\":\"9\"}");
  // The malformed file reads as empty, so the update writes only host and time and the old
  // installed_version is lost.
  EXPECT_EQ(load_state(state_path()), StateFile{});
  ASSERT_TRUE(update_last_successful_connection("h"));
  const auto state = load_state(state_path());
  EXPECT_EQ(state.api_host, "h");
  EXPECT_FALSE(state.installed_version);
}

TEST_F(StateFileTest, HostWithoutTimeIsNoLastConnection) {
  write_text(state_path(), R"({"api_host":"h"})");
  EXPECT_FALSE(read_last_successful_connection());
}

TEST_F(StateFileTest, FailedRenameLeavesNoTemporaryFile) {
  // The target is a non-empty folder, so the rename over it fails.
  fs::create_directories(state_path() / "blocker");
  EXPECT_FALSE(save_state(state_path(), StateFile{.api_host = "h"}));
  // The temporary name differs from "state.json", so finding only that entry shows that the
  // temporary was removed.
  for (const auto& entry : fs::directory_iterator(state_path().parent_path())) {
    EXPECT_EQ(entry.path().filename(), "state.json");
  }
}

TEST_F(StateFileTest, FolderVariables) {
  ::setenv("ZARN_TAVREL_STATE_DIR", "", 1);
  // An empty ZARN_TAVREL_STATE_DIR with no LOCALAPPDATA gives no path.
  EXPECT_FALSE(state_file_path());
  EXPECT_TRUE(update_last_successful_connection("h"));  // nothing to persist: success
  ::setenv("LOCALAPPDATA", dir_.c_str(), 1);
  // LOCALAPPDATA is used when the state variable is empty and also when it is unset.
  EXPECT_EQ(state_file_path(), dir_ / "Zarn Tavrel" / "state.json");
  ::unsetenv("ZARN_TAVREL_STATE_DIR");
  EXPECT_EQ(state_file_path(), dir_ / "Zarn Tavrel" / "state.json");
}

}  // namespace
}  // namespace zarn::host
