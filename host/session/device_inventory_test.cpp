/*
 * Tests for the fake inventory hooks and the device inventory listing. Parameterized cases check
 * how `fake_hooks_from` turns three optional variable values into `FakeHooks`. A fixture holding a
 * temporary block file times `run_fake_hooks` and `read_fake_hooks` against the file's removal,
 * the delay and a stop request. The last tests feed `FakeInventorySources` to `device_inventory`
 * and `device_inventory_job` and compare the `Inventory` and the captured log records.
 */
#include "host/session/device_inventory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stop_token>
#include <string>
#include <thread>

#include "core/testing/log_capture.hpp"
#include "host/session/testing/fake_inventory_sources.hpp"

namespace zarn::host {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Builds an `OsString` whose three fields all come from the same text, so one string stands for a
// variable's value in every form.
std::optional<core::OsString> os(std::string text) {
  return core::OsString{text, text, fs::path(text)};
}

// One case: the fake microphone, block and delay values, each absent when unset, and the hooks
// expected; `name` becomes the test's suffix.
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
  // An absent value stays absent; a present one, even empty, becomes an `OsString`.
  auto value = [](const std::optional<std::string>& text) {
    return text ? os(*text) : std::nullopt;
  };
  EXPECT_EQ(fake_hooks_from(value(c.mic_wav), value(c.block), value(c.delay_ms)), c.hooks);
}

// Per these cases, an unset microphone yields default hooks whatever else is set, while an empty
// one still turns them on. The delay is decimal digits with an optional leading plus and is capped
// at 5000 ms, so "+15000" and a value past 64 bits both give 5000 ms. Letters, a sign other than
// plus, a leading blank, a lone plus, a fraction and an empty string give no delay.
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
  void SetUp() override {
    // The random suffix keeps concurrent runs from sharing a directory.
    dir_ =
        fs::temp_directory_path() / ("inventory-hooks-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    block_ = dir_ / "block";
    // Only the file's existence matters; it holds the block wait until removed.
    std::ofstream(block_) << "held";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    // Unsets the variables `TheEnvironmentTurnsTheHooksOn` sets, so they do not leak into later
    // tests.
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
  // The file goes after 60 ms and the delay adds 30 ms, so the call must take at least 90 ms; 3 s
  // only bounds a hang.
  std::jthread remover([this] {
    std::this_thread::sleep_for(60ms);
    fs::remove(block_);
  });
  run_fake_hooks(FakeHooks{block_, 30ms}, std::stop_token{});
  EXPECT_GE(Clock::now() - start, 90ms);
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST_F(FakeHooksWaitTest, AnAbortEndsBothWaits) {
  // One hook waits on the file with no delay, the other sleeps 5000 ms with no file; a stop after
  // 30 ms must end each in under 2 s.
  for (const FakeHooks& hooks : {FakeHooks{block_, 0ms}, FakeHooks{std::nullopt, 5000ms}}) {
    std::stop_source stop;
    const auto start = Clock::now();
    std::jthread aborter([&stop] {
      std::this_thread::sleep_for(30ms);
      stop.request_stop();
    });
    run_fake_hooks(hooks, stop.get_token());
    EXPECT_LT(Clock::now() - start, 2s);
    // The file is still present, so only the stop request ended the wait.
    EXPECT_TRUE(fs::exists(block_));  // the file was never what ended the wait
  }
}

TEST_F(FakeHooksWaitTest, TheEnvironmentTurnsTheHooksOn) {
  ::setenv(std::string(kFakeInventoryBlockVariable).c_str(), block_.c_str(), 1);
  ::setenv(std::string(kFakeInventoryMsVariable).c_str(), "5000", 1);
  auto start = Clock::now();
  // Block and a 5000 ms delay are set but the microphone is not, so the call returns within 1 s.
  read_fake_hooks(std::stop_token{});  // without the fake microphone: neither hook
  EXPECT_LT(Clock::now() - start, 1s);

  ::setenv(std::string(kFakeMicWavVariable).c_str(), "", 1);
  ::setenv(std::string(kFakeInventoryMsVariable).c_str(), "+40", 1);
  // With the file gone only the "+40" delay applies, giving at least 40 ms.
  fs::remove(block_);
  start = Clock::now();
  read_fake_hooks(std::stop_token{});
  EXPECT_GE(Clock::now() - start, 40ms);
  EXPECT_LT(Clock::now() - start, 3s);
}

CaptureEndpointInfo endpoint(std::string id, std::string name, bool comms, bool console) {
  return CaptureEndpointInfo{std::move(id), std::move(name), comms, console};
}

// The expected `CaptureDevice` flag follows the endpoint's comms flag alone: "{mic-console}" is
// console-only and comes out false.
TEST(DeviceInventory, CarriesTheCommunicationsDefaultOnly) {
  testing::FakeInventorySources sources;
  // The second name holds UTF-8 bytes and the third is empty; both must pass through unchanged.
  sources.endpoints = std::vector<CaptureEndpointInfo>{
      endpoint("{mic-console}", "Headset Mic", false, true),
      endpoint("{mic-comms}", "Desk Mic \xC3\xA9", true, false),
      endpoint("{mic-both}", "", false, false),
  };
  // A session with an empty path and name must still be listed as given.
  sources.sessions = std::vector<RenderSessionInfo>{
      RenderSessionInfo{4242, "C:\\Apps\\softphone.exe", "{spk-1}", "Speakers"},
      RenderSessionInfo{7, "", "{spk-2}", ""},
  };
  core::testing::LogCapture logs;
  const Inventory inventory = device_inventory(sources);
  EXPECT_EQ(inventory.capture, (std::vector<CaptureDevice>{
                                   {"{mic-console}", "Headset Mic", false},
                                   {"{mic-comms}", "Desk Mic \xC3\xA9", true},
                                   {"{mic-both}", "", false},
                               }));
  EXPECT_EQ(inventory.render_sessions, (std::vector<RenderSession>{
                                           {4242, "C:\\Apps\\softphone.exe", "{spk-1}", "Speakers"},
                                           {7, "", "{spk-2}", ""},
                                       }));
  // A listing where both sources succeed logs nothing.
  EXPECT_TRUE(logs.records().empty());
}

TEST(DeviceInventory, AFailedListingIsLoggedAndListsNothing) {
  struct Case {
    bool endpoints_fail;
    bool sessions_fail;
  };
  // Each case fails one or both sources; the other keeps one entry, so its list must stay
  // non-empty.
  for (const Case c : {Case{true, false}, Case{false, true}, Case{true, true}}) {
    testing::FakeInventorySources sources;
    sources.endpoints = std::vector<CaptureEndpointInfo>{endpoint("{m}", "Mic", true, true)};
    sources.sessions = std::vector<RenderSessionInfo>{RenderSessionInfo{9, "a.exe", "{s}", "S"}};
    if (c.endpoints_fail) {
      // The error's context appears in the log text before its message, as "listing: no
      // endpoints".
      sources.endpoints = std::unexpected(core::Error("no endpoints").context("listing"));
    }
    if (c.sessions_fail) sources.sessions = core::fail("no sessions");

    core::testing::LogCapture logs;
    const Inventory inventory = device_inventory(sources);
    EXPECT_EQ(inventory.capture.empty(), c.endpoints_fail);
    EXPECT_EQ(inventory.render_sessions.empty(), c.sessions_fail);
    const auto capture_warnings = logs.find("capture device enumeration failed");
    const auto session_warnings = logs.find("render session enumeration failed");
    // ASSERT ends the case before the `[0]` reads below can index an empty result.
    ASSERT_EQ(capture_warnings.size(), c.endpoints_fail ? 1u : 0u);
    ASSERT_EQ(session_warnings.size(), c.sessions_fail ? 1u : 0u);
    if (c.endpoints_fail) {
      EXPECT_EQ(capture_warnings[0].level, core::log::Level::Warn);
      EXPECT_EQ(capture_warnings[0].target, "tavrel_host::session");
      EXPECT_EQ(capture_warnings[0].text(),
                "capture device enumeration failed error=listing: no endpoints");
    }
    if (c.sessions_fail) {
      EXPECT_EQ(session_warnings[0].level, core::log::Level::Warn);
      EXPECT_EQ(session_warnings[0].text(), "render session enumeration failed error=no sessions");
    }
  }
}

TEST(DeviceInventoryJob, LogsItsStartAndAnAbortedJobListsNothing) {
  testing::FakeInventorySources sources;
  sources.endpoints = std::vector<CaptureEndpointInfo>{endpoint("{m}", "Mic", true, false)};
  core::testing::LogCapture logs;
  EXPECT_EQ(device_inventory_job(sources, std::stop_token{}).capture.size(), 1u);
  // Looked up before the aborted call, so this counts only the first job's start record.
  const auto started = logs.find("device inventory job started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].level, core::log::Level::Info);
  EXPECT_EQ(started[0].target, "tavrel_host::session");

  std::stop_source stop;
  stop.request_stop();
  // A stop requested beforehand gives an empty capture list.
  EXPECT_TRUE(device_inventory_job(sources, stop.get_token()).capture.empty());
  // The count stays 1 from the first call, so the stopped job never listed the sources.
  EXPECT_EQ(sources.listings, 1);
}

}  // namespace
}  // namespace zarn::host
