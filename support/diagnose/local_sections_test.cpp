/*
 * Checks, against a simulated machine and a temporary state directory, that the local sections
 * come out with the expected keys and values, and that the last connection turns null once its
 * state file is gone.
 */
#include "support/diagnose/local_sections.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/sim/machine.hpp"

namespace zarn::host::diagnose {
namespace {

namespace fs = std::filesystem;

class LocalSectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name make the directory unique per run and per test; removing it
    // first clears anything left by an aborted run.
    dir_ = fs::temp_directory_path() /
           ("zarn-sections-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("ZARN_TAVREL_STATE_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ZARN_TAVREL_STATE_DIR");
    fs::remove_all(dir_);
  }

  fs::path dir_;
};

TEST_F(LocalSectionsTest, TheFourSectionsOfASimulatedMachine) {
  auto parsed = platform::sim::parse_machine(R"({"os_build": 19045, "proxy": {"settings": {
      "auto_detect": false, "proxy": "p.test:3128", "bypass": "<local>"}}})");
  ASSERT_TRUE(parsed) << parsed.error().full();
  platform::sim::ScopedMachine machine(std::move(*parsed));
  // Written into the directory the environment variable points at, so the state read in
  // collect_local_sections finds this record.
  std::ofstream(dir_ / "state.json") << R"({"api_host":"a.test","at":"2026-01-01T00:00:00.000Z"})";

  const nlohmann::json sections = collect_local_sections();
  std::vector<std::string> keys;
  for (const auto& [key, value] : sections.items()) keys.push_back(key);
  // nlohmann's default object keeps its keys sorted, so this order is alphabetical, not the order
  // the sections were inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"inventory", "last_successful_connection",
                                            "native_messaging_manifest", "proxy"}));
  EXPECT_EQ(sections["last_successful_connection"],
            (nlohmann::json{{"api_host", "a.test"}, {"at", "2026-01-01T00:00:00.000Z"}}));
  EXPECT_EQ(sections["proxy"]["proxy"], "p.test:3128");
  EXPECT_EQ(sections["proxy"]["bypass"], "<local>");
  EXPECT_EQ(sections["inventory"]["windows_build"], 19045);
  EXPECT_EQ(sections["inventory"]["process_loopback_supported"], false);  // below 20348
  // The simulated machine defines no registration, so the lookup fails and the section cannot
  // resolve.
  EXPECT_EQ(sections["native_messaging_manifest"]["resolves"], false);

  fs::remove(dir_ / "state.json");
  EXPECT_EQ(collect_local_sections()["last_successful_connection"], nullptr);
}

}  // namespace
}  // namespace zarn::host::diagnose
