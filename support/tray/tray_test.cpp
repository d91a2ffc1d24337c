/*
 * Drives the whole tray through start_tray and stop_tray, with a real tray thread, against the
 * simulated shell, and checks the calls that shell records. The tray thread runs on its own, so
 * each observation of its work polls through eventually instead of reading once. The fixture
 * resets the shell and the process-wide quit flag before each test and resets the shell again
 * after it, so recorded calls never carry over between tests.
 */
#include "support/tray/tray.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/testing/log_capture.hpp"
#include "core/uuid.hpp"
#include "platform/sim/tray_shell.hpp"

namespace zarn::host {
namespace {

namespace sim = platform::sim;
using namespace std::chrono_literals;

const std::string kDash = " \xE2\x80\x94 ";

// Waits (bounded) for a condition that the tray thread makes true.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 3s) {
  // Polls every 5 ms, checking the condition before the deadline each time: a condition that is
  // already true returns at once, and false comes back only after the limit has passed.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<std::string> shown_tips() {
  std::vector<std::string> tips;
  for (const auto& call : sim::shell_calls("Shell_NotifyIconW")) {
    // The teardown NIM_DELETE is left out so that the newest entry is always a status tooltip.
    if (call.contains("tip") && call["message"] != "NIM_DELETE") tips.push_back(call["tip"]);
  }
  return tips;
}

std::vector<std::string> balloon_texts() {
  std::vector<std::string> texts;
  for (const auto& call : sim::shell_calls("Shell_NotifyIconW")) {
    if (call.contains("info")) texts.push_back(call["info"]);
  }
  return texts;
}

class TrayTest : public ::testing::Test {
 protected:
  TrayTest() {
    sim::reset_shell();
    tray_quit_flag().store(false);
  }
  ~TrayTest() override { sim::reset_shell(); }

  void click(platform::WindowHandle hwnd, std::uint32_t choice) {
    // The menu hook stands in for the user: the next tracked menu returns choice, and the posted
    // select notification makes the tray thread open that menu.
    sim::set_menu_hook([choice](platform::MenuHandle) { return choice; });
    ASSERT_TRUE(platform::post_message(
        platform::WindowMessage{hwnd, kTrayCallbackMessage, 0, platform::kNinSelect}));
  }

  TrayStatusCell cell = make_tray_status_cell();
};

TEST_F(TrayTest, TheTooltipFollowsTheStatusAndStopEndsTheThreadQuickly) {
  core::testing::LogCapture logs;
  auto tray = start_tray(cell.reader);
  ASSERT_TRUE(tray) << tray.error().full();
  const platform::WindowHandle hwnd = tray->control()->hwnd.load();
  EXPECT_NE(hwnd, 0u);
  EXPECT_EQ(sim::notification_icons(), 1u);
  const auto classes = sim::shell_calls("RegisterClassExW");
  ASSERT_EQ(classes.size(), 1u);
  const std::string name = classes[0]["class"];
  // The class name is the 15-character prefix followed by a 36-character UUID, 51 characters in
  // all.
  EXPECT_EQ(name.substr(0, 15), "ZarnTavrelTray-");
  EXPECT_TRUE(core::Uuid::parse(name.substr(15)));
  EXPECT_EQ(name.size(), 15u + 36u);
  const auto windows = sim::shell_calls("CreateWindowExW");
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0]["title"], "Zarn Tavrel");
  EXPECT_EQ(windows[0]["ex_style"], 0x80);
  EXPECT_EQ(sim::shell_calls("SetTimer")[0]["period_ms"], 100);

  for (const TrayStatus status :
       {TrayStatus::Reconnecting, TrayStatus::Capturing, TrayStatus::Stopped}) {
    cell.sender.offer(status);
    const std::string expected = tray_tooltip_text(status);
    // Each offer must appear as the newest tooltip within the bounded wait, which the tray's timer
    // ticks bring about.
    EXPECT_TRUE(eventually([&] { return shown_tips().back() == expected; })) << expected;
  }

  const auto before = std::chrono::steady_clock::now();
  stop_tray(std::move(*tray));
  // stop_tray sets closing, as TrayControl notes, and the tick that runs every 100 ms destroys the
  // window once it sees the flag, so the stop fits within 200 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 200ms);
  EXPECT_EQ(sim::live_windows(), 0u);
  EXPECT_EQ(sim::notification_icons(), 0u);
  EXPECT_EQ(sim::shell_calls("UnregisterClassW").size(), 1u);
  EXPECT_EQ(sim::shell_calls("DestroyIcon").size(), 1u);
  // An orderly stop must not write the message that a failed tray thread logs.
  EXPECT_TRUE(logs.find("tray thread failed; daemon continues without a tray icon").empty());
}

TEST_F(TrayTest, AFailedStartReportsTheStepAndLeavesNothingBehind) {
  struct Case {
    const char* call;
    std::uint32_t code;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"GetModuleHandleW", 5, "Access is denied. (os error 5)"},
      {"RegisterClassExW", 1410, "Could not register tray window"},
      {"CreateIconFromResourceEx", 8,
       "Not enough memory resources are available to process this command. (os error 8)"},
      {"CreateWindowExW", 5, "Access is denied. (os error 5)"},
      {"CreateWindowExW", 0, "CreateWindowExW failed without an error code"},
      {"Shell_NotifyIconW.NIM_ADD", 0, "Could not add tray icon"},
      {"Shell_NotifyIconW.NIM_SETVERSION", 0, "Could not set tray icon version"},
      {"SetTimer", 8, "Could not start tray timer"},
  };
  // Each case restarts the recording, injects one failing shell call and expects start_tray to
  // return that step's error text.
  for (const Case& c : cases) {
    core::testing::LogCapture logs;
    sim::reset_shell();
    sim::fail_shell_call(c.call, c.code);
    auto tray = start_tray(cell.reader);
    ASSERT_FALSE(tray) << c.call;
    EXPECT_EQ(tray.error().full(), c.error) << c.call;
    // The thread reports to start_tray first, then logs.
    const std::string_view message = "tray thread failed; daemon continues without a tray icon";
    EXPECT_TRUE(eventually([&] { return !logs.find(message).empty(); })) << c.call;
    const auto failed = logs.find(message);
    ASSERT_EQ(failed.size(), 1u) << c.call;
    EXPECT_EQ(failed[0].level, core::log::Level::Error);
    EXPECT_EQ(failed[0].target, "tavrel_host::tray::windows");
    // The tray thread may still be cleaning up after it has reported, so the window count is
    // polled rather than read once.
    EXPECT_TRUE(eventually([] { return sim::live_windows() == 0; })) << c.call;
    EXPECT_EQ(sim::notification_icons(), 0u) << c.call;
    const auto registered = sim::shell_calls("RegisterClassExW");
    // Unregistration is expected only when the class was registered; a case that failed at or
    // before registration has nothing to undo.
    if (!registered.empty() && !registered[0].contains("failed")) {
      EXPECT_EQ(sim::shell_calls("UnregisterClassW").size(), 1u) << c.call;
    }
    // Likewise, the icon handle must be destroyed exactly once when it was created, which rules
    // out the case where creating it is the failure.
    if (!sim::shell_calls("CreateIconFromResourceEx").empty() &&
        c.call != std::string("CreateIconFromResourceEx")) {
      EXPECT_EQ(sim::shell_calls("DestroyIcon").size(), 1u) << c.call;
    }
  }
}

TEST_F(TrayTest, AMenuChoiceRunsOnTheWorkerAndItsResultReachesTheClipboard) {
  std::thread::id worker_thread;
  // The worker callback records its thread, returns diagnostics text for Copy Diagnostics and
  // throws for any other action, which exercises how the tray handles an exception that escapes.
  auto tray = start_tray(cell.reader, [&](TrayAction action) -> TrayActionResult {
    worker_thread = std::this_thread::get_id();
    if (action == TrayAction::CopyDiagnostics)
      return DiagnosticsText{"{\n  \"version\": \"0.5.0\"\n}"};
    throw std::runtime_error("escaped");
  });
  ASSERT_TRUE(tray);
  const platform::WindowHandle hwnd = tray->control()->hwnd.load();
  // 103 is kMenuCopyDiagnosticsId: the returned text must reach the clipboard, and a balloon must
  // confirm it.
  click(hwnd, 103);
  EXPECT_TRUE(eventually([] { return sim::clipboard_text().has_value(); }));
  EXPECT_EQ(sim::clipboard_text(), u"{\n  \"version\": \"0.5.0\"\n}");
  EXPECT_TRUE(eventually([] {
    const auto texts = balloon_texts();
    return !texts.empty() && texts.back() == "Diagnostics copied";
  }));
  EXPECT_NE(worker_thread, std::this_thread::get_id());

  // 101 is kMenuDownloadLogsId, whose callback throws; the tray reports this with a balloon and
  // keeps running.
  click(hwnd, 101);
  EXPECT_TRUE(eventually([] {
    const auto texts = balloon_texts();
    return !texts.empty() && texts.back() == "Support action panicked";
  }));
  stop_tray(std::move(*tray));
}

TEST_F(TrayTest, AFailingMessagePumpEndsTheTrayWithAnError) {
  core::testing::LogCapture logs;
  auto tray = start_tray(cell.reader);
  ASSERT_TRUE(tray);
  // An injected GetMessageW failure makes the tray thread's pump fail, which ends the thread with
  // an error.
  sim::fail_shell_call("GetMessageW", 5);
  // The pump only looks again at its next message.
  cell.sender.offer(TrayStatus::Capturing);
  EXPECT_TRUE(eventually([&] {
    return !logs.find("tray thread failed; daemon continues without a tray icon").empty();
  }));
  const auto failed = logs.find("tray thread failed; daemon continues without a tray icon");
  ASSERT_FALSE(failed.empty());
  // The failure log carries the pump error as its error field.
  EXPECT_EQ(
      failed[0].text(),
      "tray thread failed; daemon continues without a tray icon error=Tray message pump failed");
  // Once the thread has ended, the notification icon is gone.
  EXPECT_TRUE(eventually([] { return sim::notification_icons() == 0; }));
  stop_tray(std::move(*tray));
}

}  // namespace
}  // namespace zarn::host
