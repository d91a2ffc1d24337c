/*
 * Checks how fake_hooks_from reads each kind of variable value, in a table of cases, and times
 * run_fake_hooks and read_fake_hooks against a real temporary file that holds the blocking hook.
 * The timing tests bound each wait from below by what the hooks ask and from above only loosely.
 */
#include "audio/capture/inventory_hooks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stop_token>
#include <string>
#include <thread>

namespace zarn::audio {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Fills every field of the OsString from the same text, so the value has UTF-8 text and is also a
// path.
std::optional<core::OsString> os(std::string text) {
  return core::OsString{text, text, fs::path(text)};
}

struct HooksCase {
  const char* name;
  std::optional<std::string> mic_wav;
  std::optional<std::string> block;
  std::optional<std::string> delay_ms;
  FakeHooks hooks;
};

class FakeHooksFromTest : public ::testing::TestWithParam<HooksCase> {};

TEST_P(FakeHooksFromTest, ReadsTheVariablesOnlyWhileTheFakeMicIsSet) {
  const HooksCase& c = GetParam();
  // An unset case stays nullopt, which stands for an unset variable.
  auto value = [](const std::optional<std::string>& text) {
    return text ? os(*text) : std::nullopt;
  };
  EXPECT_EQ(fake_hooks_from(value(c.mic_wav), value(c.block), value(c.delay_ms)), c.hooks);
}

// Zero and every malformed delay compare equal to FakeHooks{}, since no block and a 0 ms delay are
// its defaults; an empty fake-microphone value still turns the hooks on.
INSTANTIATE_TEST_SUITE_P(
    Values, FakeHooksFromTest,
    ::testing::Values(
        HooksCase{"MicUnset", std::nullopt, "/tmp/block", "100", FakeHooks{}},
        HooksCase{"MicEmptyStillCounts", "", std::nullopt, "100", FakeHooks{std::nullopt, 100ms}},
        HooksCase{"NothingElseSet", "m.wav", std::nullopt, std::nullopt, FakeHooks{}},
        HooksCase{"Block", "m.wav", "/tmp/block", std::nullopt, FakeHooks{"/tmp/block", 0ms}},
        HooksCase{"BlockThenDelay", "m.wav", "/tmp/b", "7", FakeHooks{"/tmp/b", 7ms}},
        HooksCase{"PlusCapped", "m.wav", std::nullopt, "+15000", FakeHooks{std::nullopt, 5000ms}},
        HooksCase{"AtTheCap", "m.wav", std::nullopt, "5000", FakeHooks{std::nullopt, 5000ms}},
        HooksCase{"Zero", "m.wav", std::nullopt, "0", FakeHooks{}},
        HooksCase{"PastSixtyFourBits", "m.wav", std::nullopt, "99999999999999999999999",
                  FakeHooks{std::nullopt, 5000ms}},
        HooksCase{"Letters", "m.wav", std::nullopt, "abc", FakeHooks{}},
        HooksCase{"Negative", "m.wav", std::nullopt, "-5", FakeHooks{}},
        HooksCase{"LeadingBlank", "m.wav", std::nullopt, " 5", FakeHooks{}},
        HooksCase{"LonePlus", "m.wav", std::nullopt, "+", FakeHooks{}},
        HooksCase{"Fraction", "m.wav", std::nullopt, "1.5", FakeHooks{}},
        HooksCase{"Empty", "m.wav", std::nullopt, "", FakeHooks{}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

class FakeHooksWaitTest : public ::testing::Test {
 protected:
  // A randomly named directory keeps parallel runs apart; the block file exists from the start so
  // the blocking hook waits on it.
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / ("inventory-hooks-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    block_ = dir_ / "block";
    std::ofstream(block_) << "held";
  }
  // Unsetting all three variables keeps one test's environment from reaching the next.
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    for (std::string_view name :
         {kFakeMicWavVariable, kFakeInventoryBlockVariable, kFakeInventoryMsVariable}) {
      ::unsetenv(std::string(name).c_str());
    }
  }

  fs::path dir_;
  fs::path block_;
};

TEST_F(FakeHooksWaitTest, WaitsWhileTheFileExistsThenSleepsTheDelay) {
  const auto start = Clock::now();
  std::jthread remover([this] {
    std::this_thread::sleep_for(60ms);
    fs::remove(block_);
  });
  // The file goes after about 60 ms and the 30 ms delay follows, so the wait lasts at least 90 ms.
  run_fake_hooks(FakeHooks{block_, 30ms}, std::stop_token{});
  EXPECT_GE(Clock::now() - start, 90ms);
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST_F(FakeHooksWaitTest, AnAbortEndsBothWaits) {
  // One case is held only by the file, the other only by a long delay; each gets a fresh stop
  // source that fires after 30 ms.
  for (const FakeHooks& hooks : {FakeHooks{block_, 0ms}, FakeHooks{std::nullopt, 5000ms}}) {
    std::stop_source stop;
    const auto start = Clock::now();
    std::jthread aborter([&stop] {
      std::this_thread::sleep_for(30ms);
      stop.request_stop();
    });
    run_fake_hooks(hooks, stop.get_token());
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_TRUE(fs::exists(block_));  // the file was never what ended the wait
  }
}

TEST_F(FakeHooksWaitTest, TheEnvironmentTurnsTheHooksOn) {
  ::setenv(std::string(kFakeInventoryBlockVariable).c_str(), block_.c_str(), 1);
  ::setenv(std::string(kFakeInventoryMsVariable).c_str(), "5000", 1);
  auto start = Clock::now();
  read_fake_hooks(std::stop_token{});  // without the fake microphone: neither hook
  EXPECT_LT(Clock::now() - start, 1s);

  ::setenv(std::string(kFakeMicWavVariable).c_str(), "", 1);
  ::setenv(std::string(kFakeInventoryMsVariable).c_str(), "+40", 1);
  // With the file gone only the 40 ms delay from "+40" remains, and the empty microphone value
  // counts as set.
  fs::remove(block_);
  start = Clock::now();
  read_fake_hooks(std::stop_token{});
  EXPECT_GE(Clock::now() - start, 40ms);
  EXPECT_LT(Clock::now() - start, 3s);
}

}  // namespace
}  // namespace zarn::audio
