/*
 * Tests the device listing and its job against fake inventory sources, which hand back either
 * lists or errors, while a log capture records what was logged. One test checks that endpoints and
 * render sessions come through in order and that a clean listing logs nothing. Another checks that
 * each listing failing alone, and both failing together, gives an empty list with one WARN per
 * failure. The last checks that the job logs its start at INFO, and that a job whose stop was
 * already requested lists nothing without asking the sources.
 */
#include "session/device_inventory.hpp"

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
#include "session/testing/fake_inventory_sources.hpp"

namespace zarn::host {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Builds an endpoint from an id, a name and the communications and console flags. Only the
// communications flag reaches the resulting CaptureDevice.
CaptureEndpointInfo endpoint(std::string id, std::string name, bool comms, bool console) {
  return CaptureEndpointInfo{std::move(id), std::move(name), comms, console};
}

// The expected results show the console flag dropped: "{mic-console}" maps to false and
// "{mic-comms}" maps to true. A name with non-ASCII bytes, an empty name and an empty process path
// all pass through unchanged.
TEST(DeviceInventory, CarriesTheCommunicationsDefaultOnly) {
  testing::FakeInventorySources sources;
  sources.endpoints = std::vector<CaptureEndpointInfo>{
      endpoint("{mic-console}", "Headset Mic", false, true),
      endpoint("{mic-comms}", "Desk Mic \xC3\xA9", true, false),
      endpoint("{mic-both}", "", false, false),
  };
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
  EXPECT_TRUE(logs.records().empty());
}

TEST(DeviceInventory, AFailedListingIsLoggedAndListsNothing) {
  struct Case {
    bool endpoints_fail;
    bool sessions_fail;
  };
  // Three cases: each listing failing alone, and both failing together. The case where both
  // succeed is covered by the first test.
  for (const Case c : {Case{true, false}, Case{false, true}, Case{true, true}}) {
    testing::FakeInventorySources sources;
    sources.endpoints = std::vector<CaptureEndpointInfo>{endpoint("{m}", "Mic", true, true)};
    sources.sessions = std::vector<RenderSessionInfo>{RenderSessionInfo{9, "a.exe", "{s}", "S"}};
    if (c.endpoints_fail) {
      // This error carries a context, so the expected warning below reads "listing: no endpoints".
      // The session error is built with core::fail and has no context.
      sources.endpoints = std::unexpected(core::Error("no endpoints").context("listing"));
    }
    if (c.sessions_fail) sources.sessions = core::fail("no sessions");

    core::testing::LogCapture logs;
    const Inventory inventory = device_inventory(sources);
    EXPECT_EQ(inventory.capture.empty(), c.endpoints_fail);
    EXPECT_EQ(inventory.render_sessions.empty(), c.sessions_fail);
    const auto capture_warnings = logs.find("capture device enumeration failed");
    const auto session_warnings = logs.find("render session enumeration failed");
    // ASSERT ends the case before a [0] index is read from an empty result.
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
  // A default-constructed stop_token can never be stopped, so the job goes on to list the one
  // endpoint.
  EXPECT_EQ(device_inventory_job(sources, std::stop_token{}).capture.size(), 1u);
  const auto started = logs.find("device inventory job started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].level, core::log::Level::Info);
  EXPECT_EQ(started[0].target, "tavrel_host::session");

  std::stop_source stop;
  // The stop is requested before the call, so the job starts out already aborted.
  stop.request_stop();
  EXPECT_TRUE(device_inventory_job(sources, stop.get_token()).capture.empty());
  // The count is still 1 from the first call, which shows that the aborted job never asked the
  // sources for a listing.
  EXPECT_EQ(sources.listings, 1);
}

}  // namespace
}  // namespace zarn::host
