/*
 * Exercises TrayWindow directly on the test's thread. The fixture builds both queues, a status
 * cell, a simulated window and an icon, and installs the TrayWindow as that window's handler.
 * Tests call on_message through send, play the timer with tick and the user with a menu hook, and
 * act as the support worker by reading actions and sending results. Assertions read the simulated
 * shell's recorded calls, filtered by notification message into balloons and tooltips.
 */
#include "support/tray/tray_window.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/testing/log_capture.hpp"
#include "platform/sim/tray_shell.hpp"

namespace zarn::host {
namespace {

namespace sim = platform::sim;
using nlohmann::json;

const std::string kDash = " \xE2\x80\x94 ";
const std::u16string kClass = u"ZarnTavrelTray-test";
// Passed as Parts::taskbar_created, so sending a message of this kind takes the icon-restore path.
constexpr std::uint32_t kTaskbarCreated = 0xC0DE;
constexpr std::uint32_t kWmMouseMove = 0x0200;

std::string tip(std::string_view status) {
  return "Zarn Tavrel" + kDash + std::string(status);
}

// The window driven on the test's thread against the simulated shell; the test plays the
// support worker through the two queues.
class TrayWindowTest : public ::testing::Test {
 protected:
  TrayWindowTest() {
    sim::reset_shell();
    tray_quit_flag().store(false);
    // The test keeps the action receiver and the result sender; the window gets the opposite ends.
    auto [action_sender, action_receiver] =
        runtime::BoundedQueue<TrayAction>::make(kTrayActionQueueCapacity);
    auto [result_sender, result_receiver] =
        runtime::BoundedQueue<TrayActionResult>::make(kTrayResultQueueCapacity);
    actions = std::move(action_receiver);
    results = std::move(result_sender);
    auto cell = make_tray_status_cell();
    // This replaces the member's own cell, so offers now reach the reader the window was built
    // with.
    status = cell.sender;
    const auto module = *platform::module_handle();
    EXPECT_TRUE(platform::register_window_class(kClass, module));
    hwnd = *platform::create_window(kClass, u"Zarn Tavrel", platform::kWsExToolWindow, module);
    const auto icon = *platform::create_icon_from_png(
        std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'});
    window = std::make_unique<TrayWindow>(TrayWindow::Parts{std::move(action_sender),
                                                            std::move(result_receiver), control,
                                                            cell.reader, icon, kTaskbarCreated});
    window->attach(hwnd);
    // With the handler set, messages the simulation delivers for hwnd, such as those caused by
    // destroying it, go to this window.
    platform::set_window_handler(hwnd, window.get());
  }
  ~TrayWindowTest() override {
    // Cleared before the fixture's members are destroyed, so the simulation holds no pointer to
    // the window once it is gone.
    platform::set_window_handler(hwnd, nullptr);
    sim::reset_shell();
  }

  void added() { ASSERT_TRUE(window->add_icon()); }
  std::optional<std::intptr_t> send(std::uint32_t message, std::uintptr_t wparam = 0,
                                    std::intptr_t lparam = 0) {
    // Calls on_message directly rather than through the simulated dispatch.
    return window->on_message(platform::WindowMessage{hwnd, message, wparam, lparam});
  }
  void tick() { send(platform::kWmTimer, kTrayTimerId); }
  void click(std::uint32_t choice) {
    sim::set_menu_hook([choice](platform::MenuHandle) { return choice; });
    // The hook picks the menu item; 0 dismisses the menu.
    send(kTrayCallbackMessage, 0, platform::kNinSelect);
  }
  static std::vector<json> notify(std::string_view message) {
    std::vector<json> out;
    for (json& call : sim::shell_calls("Shell_NotifyIconW")) {
      if (call["message"] == message) out.push_back(std::move(call));
    }
    return out;
  }
  static std::vector<json> balloons() {
    std::vector<json> out;
    for (json& call : notify("NIM_MODIFY")) {
      if (call.contains("info")) out.push_back(std::move(call));
    }
    return out;
  }
  static std::vector<std::string> tips() {
    std::vector<std::string> out;
    // Only NIM_MODIFY calls with a tip count, so the NIM_ADD tooltip is left out.
    for (const json& call : notify("NIM_MODIFY")) {
      if (call.contains("tip")) out.push_back(call["tip"]);
    }
    return out;
  }
  std::vector<TrayAction> queued() {
    std::vector<TrayAction> out;
    while (auto next = actions.try_recv().item) out.push_back(*next);
    return out;
  }

  std::shared_ptr<TrayControl> control = std::make_shared<TrayControl>();
  TrayStatusSender status = make_tray_status_cell().sender;
  TrayActionReceiver actions;
  TrayResultSender results;
  platform::WindowHandle hwnd = 0;
  std::unique_ptr<TrayWindow> window;
};

TEST_F(TrayWindowTest, AddingTheIconSendsAddWithTheTooltipThenVersionFour) {
  added();
  const auto add = notify("NIM_ADD");
  ASSERT_EQ(add.size(), 1u);
  // The flags recorded here are kNotifyAddFlags, and the callback message is kTrayCallbackMessage.
  EXPECT_EQ(add[0]["flags"], 0x87);
  EXPECT_EQ(add[0]["id"], 1);
  EXPECT_EQ(add[0]["callback_message"], 0x8001);
  EXPECT_EQ(add[0]["window"], hwnd);
  EXPECT_EQ(add[0]["icon"], true);
  // The cell starts Idle, so Idle is the first tooltip.
  EXPECT_EQ(add[0]["tip"], tip("Idle"));
  const auto version = notify("NIM_SETVERSION");
  ASSERT_EQ(version.size(), 1u);
  EXPECT_EQ(version[0]["version"], 4);
}

TEST_F(TrayWindowTest, AddingTheIconFailsWithTheStepThatFailed) {
  struct Case {
    const char* call;
    const char* error;
  };
  for (const Case c :
       {Case{"Shell_NotifyIconW.NIM_ADD", "Could not add tray icon"},
        Case{"Shell_NotifyIconW.NIM_SETVERSION", "Could not set tray icon version"}}) {
    sim::clear_notification_area();
    sim::fail_shell_call(c.call, 0);
    const auto result = window->add_icon();
    ASSERT_FALSE(result) << c.call;
    // The error names the step that failed: the add itself, or the version call after it.
    EXPECT_EQ(result.error().message(), c.error);
  }
}

TEST_F(TrayWindowTest, TheTooltipFollowsTheStatusOnlyWhenItChanges) {
  added();
  // Construction read Idle from the cell and nothing has changed, so this tick sends no tooltip.
  tick();
  EXPECT_TRUE(tips().empty());
  for (const TrayStatus next :
       {TrayStatus::Reconnecting, TrayStatus::Capturing, TrayStatus::PausedByTamsel,
        TrayStatus::Capturing, TrayStatus::Stopped}) {
    status.offer(next);
    tick();
    // The second tick sees no change and sends nothing, so each status appears once; Capturing
    // appears twice only because another status came between its two offers.
    tick();
  }
  EXPECT_EQ(tips(),
            (std::vector<std::string>{tip("Reconnecting"), tip("Capturing"),
                                      tip("Paused by Tamsel"), tip("Capturing"), tip("Stopped")}));
  // Every tooltip update carries kNotifyTipFlags.
  for (const json& call : notify("NIM_MODIFY")) EXPECT_EQ(call["flags"], 0x84);
  EXPECT_EQ(window->last_shown(), TrayStatus::Stopped);
}

TEST_F(TrayWindowTest, OnlyTheStatusPresentAtTheTickIsShown) {
  added();
  status.offer(TrayStatus::Reconnecting);
  // The cell keeps only the latest value, so Reconnecting is overwritten before any tick sees it.
  status.offer(TrayStatus::Capturing);
  tick();
  EXPECT_EQ(tips(), std::vector<std::string>{tip("Capturing")});
}

TEST_F(TrayWindowTest, AFailedTooltipReAddsTheIconAndTriesAgainNextTick) {
  core::testing::LogCapture logs;
  added();
  // Explorer restarted: the icon is gone and the modify fails.
  sim::clear_notification_area();
  status.offer(TrayStatus::Capturing);
  tick();
  // The failed modify leaves last_shown_ at Idle, and the re-add carries Idle's tooltip; the next
  // tick's modify then succeeds.
  EXPECT_EQ(window->last_shown(), TrayStatus::Idle);
  const auto add = notify("NIM_ADD");
  ASSERT_EQ(add.size(), 2u);
  EXPECT_EQ(add[1]["tip"], tip("Idle"));
  tick();
  EXPECT_EQ(window->last_shown(), TrayStatus::Capturing);
  // A successful re-add logs nothing.
  EXPECT_TRUE(logs.find("tray icon missing; will retry").empty());

  // Modify and re-add both failing: logged at DEBUG, retried on the next tick.
  status.offer(TrayStatus::Stopped);
  sim::fail_shell_call("Shell_NotifyIconW.NIM_MODIFY", 0);
  sim::fail_shell_call("Shell_NotifyIconW.NIM_ADD", 0);
  tick();
  const auto missing = logs.find("tray icon missing; will retry");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].level, core::log::Level::Debug);
  EXPECT_EQ(missing[0].text(), "tray icon missing; will retry error=Could not add tray icon");
  tick();
  // This tick's modify succeeds, and Stopped is shown.
  EXPECT_EQ(window->last_shown(), TrayStatus::Stopped);
}

TEST_F(TrayWindowTest, TaskbarCreatedRestoresTheIconWithTheCurrentTooltip) {
  core::testing::LogCapture logs;
  added();
  status.offer(TrayStatus::Capturing);
  tick();
  sim::clear_notification_area();
  // TaskbarCreated is answered with 0 and re-adds the icon with the tooltip last shown, Capturing,
  // not the Idle of the first add.
  EXPECT_EQ(send(kTaskbarCreated), 0);
  const auto add = notify("NIM_ADD");
  ASSERT_EQ(add.size(), 2u);
  EXPECT_EQ(add[1]["tip"], tip("Capturing"));
  EXPECT_EQ(sim::notification_icons(), 1u);

  sim::clear_notification_area();
  sim::fail_shell_call("Shell_NotifyIconW.NIM_ADD", 0);
  send(kTaskbarCreated);
  const auto warned = logs.find("restoring tray icon failed; will retry on the next tick");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, core::log::Level::Warn);
  EXPECT_EQ(warned[0].target, "tavrel_host::tray::windows");
}

TEST_F(TrayWindowTest, TheMenuHasSixItemsAndIsTrackedAtTheCursor) {
  added();
  status.offer(TrayStatus::Capturing);
  tick();
  // Choice 0 dismisses the menu, so nothing is queued.
  click(0);
  const auto items = sim::shell_calls("AppendMenuW");
  ASSERT_EQ(items.size(), 6u);
  // In order: the grayed status line with the current tooltip, the three actions, a separator, and
  // the grayed title with the version. Flags 1 is recorded where the code passes kMfString |
  // kMfGrayed, 0 for kMfString and 0x800 for kMfSeparator.
  const std::vector<std::tuple<int, int, std::string>> expected = {
      {100, 1, tip("Capturing")},
      {101, 0, "Download Logs\xE2\x80\xA6"},
      {102, 0, "Open Logs Folder"},
      {103, 0, "Copy Diagnostics"},
      {0, 0x800, ""},
      {0, 1, "Zarn Tavrel v0.5.0"}};
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& [id, flags, text] = expected[i];
    EXPECT_EQ(items[i]["id"], id) << i;
    EXPECT_EQ(items[i]["flags"], flags) << i;
    EXPECT_EQ(items[i].value("text", ""), text) << i;
  }
  const auto tracked = sim::shell_calls("TrackPopupMenu");
  ASSERT_EQ(tracked.size(), 1u);
  // 0x102 is what kTpmReturnCmdRightButton records.
  EXPECT_EQ(tracked[0]["flags"], 0x102);
  EXPECT_EQ(tracked[0]["owner"], hwnd);
  // Foreground before the menu; WM_NULL, focus back to the icon and the menu destroyed after.
  std::vector<std::string> order;
  for (const json& call : sim::shell_calls()) {
    const std::string name = call["call"];
    if (name == "SetForegroundWindow" || name == "TrackPopupMenu" || name == "DestroyMenu" ||
        (name == "PostMessageW" && call["message"] == platform::kWmNull) ||
        (name == "Shell_NotifyIconW" && call["message"] == "NIM_SETFOCUS")) {
      order.push_back(name);
    }
  }
  // PostMessageW here is the WM_NULL post and Shell_NotifyIconW is the NIM_SETFOCUS call, as
  // filtered above; DestroyMenu comes last because open_menu destroys the menu after run_menu
  // returns.
  EXPECT_EQ(order, (std::vector<std::string>{"SetForegroundWindow", "TrackPopupMenu",
                                             "PostMessageW", "Shell_NotifyIconW", "DestroyMenu"}));
  EXPECT_TRUE(queued().empty());
  EXPECT_FALSE(window->action_running());
}

TEST_F(TrayWindowTest, EachMenuChoiceQueuesItsAction) {
  added();
  struct Case {
    std::uint32_t id;
    TrayAction action;
  };
  for (const Case c : {Case{101, TrayAction::DownloadLogs}, Case{102, TrayAction::OpenLogsFolder},
                       Case{103, TrayAction::CopyDiagnostics}}) {
    click(c.id);
    EXPECT_TRUE(window->action_running());
    EXPECT_EQ(queued(), std::vector<TrayAction>{c.action}) << c.id;
    // A result of any kind clears action_running_ at the next tick, which frees the next case's
    // click.
    ASSERT_TRUE(results.try_send(FolderOpened{}).queued());
    tick();
    EXPECT_FALSE(window->action_running());
  }
}

TEST_F(TrayWindowTest, OnlyTheSelectAndContextMenuNotificationsOpenTheMenu) {
  added();
  sim::set_menu_hook([](platform::MenuHandle) { return 0u; });
  // The hook dismisses each menu, so open_menu_ is back to 0 before the next event.
  for (const std::uint32_t event : {platform::kNinSelect, platform::kNinKeySelect,
                                    platform::kWmContextMenu, kWmMouseMove, 0x0202u}) {
    // The high word carries the icon id and is not part of the notification.
    send(kTrayCallbackMessage, 0, static_cast<std::intptr_t>(event | (1u << 16)));
  }
  // Three of the five events open a menu; mouse move and 0x0202 do not.
  EXPECT_EQ(sim::shell_calls("TrackPopupMenu").size(), 3u);
}

TEST_F(TrayWindowTest, ASecondChoiceWhileAnActionRunsIsRefusedWithABalloon) {
  added();
  click(103);
  click(101);
  // The second click is turned away while Copy Diagnostics runs, so only the first action is
  // queued.
  EXPECT_EQ(queued(), std::vector<TrayAction>{TrayAction::CopyDiagnostics});
  const auto shown = balloons();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["info"], "A support action is already running. Please wait.");
  // Info flags 1 marks a plain balloon; the error balloons in later tests record 3.
  EXPECT_EQ(shown[0]["info_flags"], 1);
  EXPECT_EQ(shown[0]["info_title"], "Zarn Tavrel");
  // Once a result arrives the next choice is accepted.
  ASSERT_TRUE(results.try_send(LogsSaved{}).queued());
  tick();
  click(102);
  EXPECT_EQ(queued(), std::vector<TrayAction>{TrayAction::OpenLogsFolder});
}

TEST_F(TrayWindowTest, AGoneWorkerIsReportedAsSupportWorkerUnavailable) {
  core::testing::LogCapture logs;
  added();
  // Releasing the receiver makes the action send fail.
  actions.release();
  click(101);
  const auto failed = logs.find("tray menu failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, core::log::Level::Error);
  EXPECT_EQ(failed[0].text(), "tray menu failed error=Support worker unavailable");
  const auto shown = balloons();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["info"], "Support worker unavailable");
  EXPECT_EQ(shown[0]["info_flags"], 3);
  // action_running_ is set only after a send is queued, so this failure leaves it false, and the
  // menu is still destroyed.
  EXPECT_FALSE(window->action_running());
  EXPECT_EQ(sim::shell_calls("DestroyMenu").size(), 1u);
}

TEST_F(TrayWindowTest, MenuFailuresAreLoggedAndShownWithTheSystemMessage) {
  added();
  struct Case {
    const char* call;
    std::size_t destroyed;
  };
  // CreatePopupMenu fails before any menu exists, so nothing is destroyed. AppendMenuW and
  // GetCursorPos fail after creation, so the menu is destroyed once. TrackPopupMenu is never
  // reached.
  for (const Case c :
       {Case{"CreatePopupMenu", 0}, Case{"AppendMenuW", 1}, Case{"GetCursorPos", 1}}) {
    core::testing::LogCapture logs;
    sim::reset_shell();
    ASSERT_TRUE(platform::register_window_class(kClass, 0));
    sim::fail_shell_call(c.call, 8);
    click(103);
    const auto failed = logs.find("tray menu failed");
    ASSERT_EQ(failed.size(), 1u) << c.call;
    const std::string message =
        "Not enough memory resources are available to process this command. (os error 8)";
    // report_menu_failure both logs and shows message(), here the text for the injected code 8.
    EXPECT_EQ(failed[0].text(), "tray menu failed error=" + message) << c.call;
    EXPECT_EQ(sim::shell_calls("TrackPopupMenu").size(), 0u) << c.call;
    EXPECT_EQ(sim::shell_calls("DestroyMenu").size(), c.destroyed) << c.call;
    EXPECT_TRUE(queued().empty());
  }
}

TEST_F(TrayWindowTest, AStatusChangeWhileTheMenuIsOpenUpdatesItsFirstItem) {
  added();
  // The hook runs while open_menu_ holds the tracked menu, so the tick inside it edits the status
  // line.
  sim::set_menu_hook([this](platform::MenuHandle) {
    status.offer(TrayStatus::Capturing);
    tick();
    // Icon callbacks during the menu's modal loop open no second menu.
    send(kTrayCallbackMessage, 0, platform::kNinSelect);
    return 0u;
  });
  send(kTrayCallbackMessage, 0, platform::kNinSelect);
  const auto modified = sim::shell_calls("ModifyMenuW");
  ASSERT_EQ(modified.size(), 1u);
  // Item 100 is kMenuStatusId, rewritten as grayed with the new tooltip.
  EXPECT_EQ(modified[0]["id"], 100);
  EXPECT_EQ(modified[0]["flags"], 1);
  EXPECT_EQ(modified[0]["text"], tip("Capturing"));
  EXPECT_EQ(sim::shell_calls("TrackPopupMenu").size(), 1u);
  // A change after the menu closed touches no menu.
  status.offer(TrayStatus::Stopped);
  tick();
  // open_menu_ is 0 again, so the Stopped change updates only the tooltip.
  EXPECT_EQ(sim::shell_calls("ModifyMenuW").size(), 1u);
}

TEST_F(TrayWindowTest, ResultsArePresentedAsBalloonsOrClipboardText) {
  added();
  core::testing::LogCapture logs;
  ASSERT_TRUE(results.try_send(LogsSaved{}).queued());
  ASSERT_TRUE(results.try_send(FolderOpened{}).queued());
  ASSERT_TRUE(results.try_send(DiagnosticsText{"{\n  \"protocol\": 3\n}"}).queued());
  core::Error failure("root cause");
  failure.add_context("Log directory is unavailable");
  ASSERT_TRUE(results.try_send(ActionFailed{failure}).queued());
  // One tick drains all four results; FolderOpened presents nothing, so three balloons follow.
  tick();

  const auto shown = balloons();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0]["info"], "Logs saved to Downloads");
  EXPECT_EQ(shown[0]["info_flags"], 1);
  EXPECT_EQ(shown[1]["info"], "Diagnostics copied");
  EXPECT_EQ(shown[2]["info"], "Log directory is unavailable: root cause");
  EXPECT_EQ(shown[2]["info_flags"], 3);
  EXPECT_EQ(sim::clipboard_text(), u"{\n  \"protocol\": 3\n}");
  const auto failed = logs.find("tray support action failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, core::log::Level::Error);
  // The log holds message(), the outermost context, while the third balloon shows full() with the
  // root cause after it.
  EXPECT_EQ(failed[0].text(), "tray support action failed error=Log directory is unavailable");
}

// Whatever step fails after the clipboard was opened, it is closed again, and memory the
// clipboard did not take is freed.
TEST_F(TrayWindowTest, ClipboardFailuresAreShownAndNeverLeaveItOpen) {
  struct Case {
    const char* call;
    std::uint32_t code;
    std::string balloon;
    std::size_t closes;
  };
  // closes is 1 only for failures that come after OpenClipboard has succeeded; in every case no
  // global memory stays live and nothing lands on the clipboard.
  const std::vector<Case> cases = {
      {"GlobalAlloc", 8,
       "Not enough memory resources are available to process this command. (os error 8)", 0},
      {"GlobalLock", 5, "Could not lock clipboard memory", 0},
      {"OpenClipboard", 5, "Clipboard is busy; please try again: Access is denied. (os error 5)",
       0},
      {"EmptyClipboard", 5, "Access is denied. (os error 5)", 1},
      {"SetClipboardData", 5, "Access is denied. (os error 5)", 1},
  };
  for (const Case& c : cases) {
    core::testing::LogCapture logs;
    sim::reset_shell();
    ASSERT_TRUE(platform::register_window_class(kClass, 0));
    sim::fail_shell_call(c.call, c.code);
    // Each case sends one diagnostics result, and a single tick presents it.
    ASSERT_TRUE(results.try_send(DiagnosticsText{"report"}).queued());
    tick();
    const auto shown = balloons();
    ASSERT_EQ(shown.size(), 1u) << c.call;
    EXPECT_EQ(shown[0]["info"], c.balloon) << c.call;
    EXPECT_EQ(shown[0]["info_flags"], 3) << c.call;
    EXPECT_EQ(sim::shell_calls("CloseClipboard").size(), c.closes) << c.call;
    EXPECT_FALSE(sim::clipboard_is_open()) << c.call;
    EXPECT_EQ(sim::live_global_memory(), 0u) << c.call;
    EXPECT_EQ(sim::clipboard_text(), std::nullopt) << c.call;
    EXPECT_EQ(logs.find("tray support action failed").size(), 1u) << c.call;
    // The failed copy still ends the running action.
    EXPECT_FALSE(window->action_running());
  }
}

TEST_F(TrayWindowTest, ACopiedTextBelongsToTheClipboard) {
  added();
  ASSERT_TRUE(results.try_send(DiagnosticsText{"caf\xC3\xA9 \xF0\x9F\x8E\xA7"}).queued());
  tick();
  // The UTF-8 text arrives on the clipboard as UTF-16.
  EXPECT_EQ(sim::clipboard_text(), u"caf\u00e9 \U0001F3A7");
  EXPECT_EQ(sim::live_global_memory(), 0u);
  // With no GlobalFree and no live memory, the memory belongs to the clipboard after a successful
  // SetClipboardData.
  EXPECT_EQ(sim::shell_calls("GlobalFree").size(), 0u);
  const auto set = sim::shell_calls("SetClipboardData");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0]["format"], 13);
  EXPECT_FALSE(sim::clipboard_is_open());
}

TEST_F(TrayWindowTest, BalloonsAreCutAt255UnitsAndAFailureIsOnlyLogged) {
  added();
  core::testing::LogCapture logs;
  // 254 units, then a character of two units that does not fit.
  window->show_notification(std::string(254, 'a') + "\xF0\x9F\x8E\xA7" + "tail", false);
  const auto shown = balloons();
  ASSERT_EQ(shown.size(), 1u);
  // The text converts to 254 + 2 + 4 = 260 units; a cut at 255 would keep only the high surrogate
  // of the pair, so it stops at 254.
  EXPECT_EQ(shown[0]["info"], std::string(254, 'a'));

  sim::fail_shell_call("Shell_NotifyIconW.NIM_MODIFY", 0);
  window->show_notification("lost", true);
  const auto warned = logs.find("could not display tray notification");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, core::log::Level::Warn);
  // This warning carries no error field, unlike the other failure logs.
  EXPECT_TRUE(warned[0].fields.empty());
}

TEST(TrayTextTest, CutsAtTheLimitWithoutSplittingASurrogatePair) {
  EXPECT_EQ(cut_utf16("abc", 127), u"abc");
  // 200 units are cut to exactly 127 when no surrogate sits at the cut.
  EXPECT_EQ(cut_utf16(std::string(200, 'x'), 127), std::u16string(127, u'x'));
  // 126 + 2 = 128 units exceed 127, and unit 126 is a high surrogate, so the cut falls back to
  // 126.
  EXPECT_EQ(cut_utf16(std::string(126, 'x') + "\xF0\x9F\x8E\xA7", 127), std::u16string(126, u'x'));
  // 125 + 2 = 127 units fit, so the pair stays.
  EXPECT_EQ(cut_utf16(std::string(125, 'x') + "\xF0\x9F\x8E\xA7", 127),
            std::u16string(125, u'x') + u"\U0001F3A7");
}

TEST_F(TrayWindowTest, SessionAndPowerMessagesAreAnswered) {
  // Both kinds are answered with 1 and leave the window in place.
  EXPECT_EQ(send(platform::kWmQueryEndSession), 1);
  EXPECT_EQ(send(platform::kWmPowerBroadcast), 1);
  EXPECT_EQ(send(platform::kWmEndSession, 0), 0);
  EXPECT_FALSE(tray_quit_flag().load());
  EXPECT_EQ(send(platform::kWmEndSession, 1), 0);
  EXPECT_TRUE(tray_quit_flag().load());
  EXPECT_EQ(sim::live_windows(), 1u);     // the window stays
  EXPECT_EQ(send(0x0005), std::nullopt);  // WM_SIZE: the default procedure's
}

TEST_F(TrayWindowTest, ClosingDestroysTheWindowAndRemovesTheIcon) {
  added();
  control->hwnd.store(hwnd);
  // hwnd is stored so the test can see the destruction reset it to 0.
  control->closing.store(true);
  // The tick sees closing and destroys the window; the destroy handling then removes the icon,
  // clears hwnd, kills the timer and posts the quit.
  tick();
  EXPECT_EQ(sim::live_windows(), 0u);
  EXPECT_EQ(sim::notification_icons(), 0u);
  EXPECT_EQ(control->hwnd.load(), 0u);
  EXPECT_EQ(sim::shell_calls("KillTimer").size(), 1u);
  EXPECT_EQ(sim::shell_calls("PostQuitMessage").size(), 1u);
  // A status change after closing is never shown.
  status.offer(TrayStatus::Capturing);
  EXPECT_TRUE(tips().empty());
}

}  // namespace
}  // namespace zarn::host
