/*
 * Runs the tray's hidden window on the tray thread: on_message routes the icon callback, the
 * registered TaskbarCreated message, the timer, and the session and close messages. Each timer
 * tick first checks the shared closing flag, then pushes a changed status into the tooltip and
 * into any open menu, then drains the results queue into balloons or clipboard text. A menu choice
 * becomes a TrayAction on the actions queue, and action_running_ turns away further choices until
 * some result comes back. Every notification-area call starts from icon_data, so each carries the
 * same window, id, callback message and icon.
 */
#include "support/tray/tray_window.hpp"

#include <string>
#include <utility>

#include "core/log.hpp"
#include "core/product_version.hpp"
#include "core/text.hpp"
#include "support/tray/tray_clipboard.hpp"

namespace zarn::host {
namespace {

// The notification's tooltip and balloon text buffers hold 128 and 256 UTF-16 units,
// the terminating zero included; longer texts are cut to fit.
constexpr std::size_t kTipUnits = 127;
constexpr std::size_t kBalloonUnits = 255;
constexpr std::uint32_t kNotifyAddFlags =
    platform::kNifMessage | platform::kNifIcon | platform::kNifTip | platform::kNifShowTip;
constexpr std::uint32_t kNotifyTipFlags = platform::kNifTip | platform::kNifShowTip;

struct MenuItem {
  std::uint32_t id;
  std::string_view text;
};

constexpr MenuItem kActionItems[] = {
    {kMenuDownloadLogsId, "Download Logs\xE2\x80\xA6"},
    {kMenuOpenLogsFolderId, "Open Logs Folder"},
    {kMenuCopyDiagnosticsId, "Copy Diagnostics"},
};

// The menu's last, grayed line: the title, " v" and the product version.
std::string about_item() {
  return std::string(kTrayTitle) + " v" + std::string(core::kProductVersion);
}

// Only the three action ids map to an action; the status id, 0 for a dismissed menu and any other
// id give nullopt.
std::optional<TrayAction> action_for(std::uint32_t id) {
  switch (id) {
    case kMenuDownloadLogsId:
      return TrayAction::DownloadLogs;
    case kMenuOpenLogsFolderId:
      return TrayAction::OpenLogsFolder;
    case kMenuCopyDiagnosticsId:
      return TrayAction::CopyDiagnostics;
  }
  return std::nullopt;
}

bool opens_menu(std::intptr_t lparam) {
  // The low word is the notification and the high word carries the icon id, so kNinSelect | (1 <<
  // 16) still opens the menu.
  const auto event = static_cast<std::uint32_t>(lparam) & 0xFFFF;
  return event == platform::kNinSelect || event == platform::kNinKeySelect ||
         event == platform::kWmContextMenu;
}

[[nodiscard]] core::Result<void> append(platform::MenuHandle menu, std::uint32_t flags,
                                        std::uintptr_t id, std::string_view text) {
  if (auto added = platform::append_menu(menu, flags, id, core::utf8_to_utf16(text)); !added) {
    return std::unexpected(platform::to_error(added.error()));
  }
  return {};
}

}  // namespace

std::atomic<bool>& tray_quit_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::u16string cut_utf16(std::string_view text, std::size_t max_units) {
  std::u16string units = core::utf8_to_utf16(text);
  // Example with max_units 127: 126 ASCII units plus a surrogate pair make 128 units, and unit 126
  // is a high surrogate, so the result is the 126 ASCII units; with 125 ASCII units first, the 127
  // units fit and come back whole.
  if (units.size() <= max_units) return units;
  std::size_t length = max_units;
  // A high surrogate at the cut would lose its pair.
  if (length > 0 && units[length - 1] >= 0xD800 && units[length - 1] <= 0xDBFF) --length;
  units.resize(length);
  return units;
}

// parts_ is declared before last_shown_, so it is built first and can be read here; the first tick
// therefore sends nothing unless the status has changed since construction.
TrayWindow::TrayWindow(Parts parts) : parts_(std::move(parts)), last_shown_(parts_.status.read()) {}

platform::NotifyIconData TrayWindow::icon_data() const {
  platform::NotifyIconData data;
  data.window = window_;
  data.id = kTrayIconId;
  data.callback_message = kTrayCallbackMessage;
  data.icon = parts_.icon;
  // The tooltip always comes from last_shown_, so a re-added icon shows the last status that the
  // shell accepted.
  data.tip = cut_utf16(tray_tooltip_text(last_shown_), kTipUnits);
  return data;
}

std::optional<std::intptr_t> TrayWindow::on_message(const platform::WindowMessage& message) {
  const std::uint32_t kind = message.message;
  if (kind == kTrayCallbackMessage) {
    // The callback is always answered with 0. open_menu_ is non-zero while a menu is being
    // tracked, so a callback that arrives during the menu's modal loop opens no second menu.
    if (opens_menu(message.lparam) && open_menu_ == 0) open_menu();
    return 0;
  }
  // The non-zero check keeps a message of kind 0 from being taken as TaskbarCreated when no such
  // message was registered.
  if (parts_.taskbar_created != 0 && kind == parts_.taskbar_created) {
    if (core::Result<void> added = add_icon(); !added) {
      ZARN_WARN(kTrayWindowLogTarget, "restoring tray icon failed; will retry on the next tick",
                display("error", added.error().message()));
    }
    return 0;
  }
  switch (kind) {
    case platform::kWmTimer:
      tick();
      return 0;
    case platform::kWmQueryEndSession:
    case platform::kWmPowerBroadcast:
      return 1;
    case platform::kWmEndSession:
      // Only an end session with a non-zero wparam sets the quit flag; the window itself is left
      // alone.
      if (message.wparam != 0) tray_quit_flag().store(true);
      return 0;
    case platform::kWmClose:
      // After the flag is set, destroying the window delivers kWmDestroy, whose branch below
      // removes the icon, kills the timer and ends the pump.
      tray_quit_flag().store(true);
      (void)platform::destroy_window(window_);
      return 0;
    case platform::kWmDestroy:
      remove_icon();
      // hwnd goes back to 0 so the host side sees that there is no window.
      parts_.control->hwnd.store(0);
      (void)platform::kill_timer(window_, kTrayTimerId);
      platform::post_quit_message(0);
      return 0;
    default:
      return std::nullopt;
  }
}

core::Result<void> TrayWindow::add_icon() {
  platform::NotifyIconData data = icon_data();
  data.flags = kNotifyAddFlags;
  if (!platform::shell_notify_icon(platform::kNimAdd, data)) {
    return core::fail("Could not add tray icon");
  }
  data = icon_data();
  data.version = platform::kNotifyIconVersion4;
  if (!platform::shell_notify_icon(platform::kNimSetVersion, data)) {
    return core::fail("Could not set tray icon version");
  }
  return {};
}

void TrayWindow::remove_icon() {
  (void)platform::shell_notify_icon(platform::kNimDelete, icon_data());
}

void TrayWindow::show_notification(std::string_view text, bool error) {
  platform::NotifyIconData data = icon_data();
  data.flags = platform::kNifInfo;
  data.info_title = core::utf8_to_utf16(kTrayTitle);
  data.info = cut_utf16(text, kBalloonUnits);
  data.info_flags = error ? platform::kNiifError : platform::kNiifInfo;
  if (!platform::shell_notify_icon(platform::kNimModify, data)) {
    ZARN_WARN(kTrayWindowLogTarget, "could not display tray notification");
  }
}

void TrayWindow::tick() {
  // Closing is checked first and ends the tick, so once stop begins no status or result is handled
  // again.
  if (parts_.control->closing.load()) {
    (void)platform::destroy_window(window_);
    return;
  }
  update_status();
  take_results();
}

void TrayWindow::update_status() {
  const TrayStatus current = parts_.status.read();
  // An unchanged status sends nothing, so repeated ticks never repeat the tooltip.
  if (current == last_shown_) return;
  const std::string text = tray_tooltip_text(current);
  platform::NotifyIconData data = icon_data();
  data.flags = kNotifyTipFlags;
  data.tip = cut_utf16(text, kTipUnits);
  if (platform::shell_notify_icon(platform::kNimModify, data)) {
    // last_shown_ advances only once the shell has accepted the tooltip, so after a failed modify
    // the re-added icon carries the old tooltip and the next tick sees the change again and
    // retries. Example: with Idle shown, the icon gone and Capturing offered, this tick re-adds
    // the icon with Idle and the next tick shows Capturing.
    last_shown_ = current;
    if (open_menu_ != 0) {
      (void)platform::modify_menu(open_menu_, kMenuStatusId,
                                  platform::kMfString | platform::kMfGrayed,
                                  core::utf8_to_utf16(text));
    }
    return;
  }
  // The icon is presumed gone (Explorer restarted); the next tick tries the tooltip again.
  if (core::Result<void> added = add_icon(); !added) {
    ZARN_DEBUG(kTrayWindowLogTarget, "tray icon missing; will retry",
               display("error", added.error().message()));
  }
}

void TrayWindow::take_results() {
  for (;;) {
    runtime::RecvResult<TrayActionResult> next = parts_.results.try_recv();
    // Drains everything that is queued, so several results are presented in one tick.
    if (!next.item) return;
    // A result of any kind ends the running action, so the next menu choice is accepted.
    action_running_ = false;
    present(std::move(*next.item));
  }
}

void TrayWindow::present(TrayActionResult result) {
  // An alternative with no branch here, such as FolderOpened, presents nothing.
  if (std::holds_alternative<LogsSaved>(result)) {
    show_notification("Logs saved to Downloads", false);
  } else if (auto* text = std::get_if<DiagnosticsText>(&result)) {
    if (core::Result<void> copied = copy_text_to_clipboard(window_, text->text); !copied) {
      present_failure(copied.error());
    } else {
      show_notification("Diagnostics copied", false);
    }
  } else if (auto* failure = std::get_if<ActionFailed>(&result)) {
    present_failure(failure->error);
  }
}

void TrayWindow::present_failure(const core::Error& error) {
  // The log carries message() while the balloon shows full(): the log reads "Log directory is
  // unavailable" and the balloon "Log directory is unavailable: root cause".
  ZARN_ERROR(kTrayWindowLogTarget, "tray support action failed", display("error", error.message()));
  show_notification(error.full(), true);
}

void TrayWindow::open_menu() {
  auto menu = platform::create_popup_menu();
  if (!menu) return report_menu_failure(platform::to_error(menu.error()));
  core::Result<std::uint32_t> chosen = run_menu(*menu);
  // Once the menu was created it is destroyed, whether filling, tracking or choosing failed; a
  // failed create returns early with nothing to destroy.
  core::Result<void> outcome =
      chosen ? choose(*chosen) : std::unexpected(std::move(chosen.error()));
  (void)platform::destroy_menu(*menu);
  if (!outcome) report_menu_failure(outcome.error());
}

void TrayWindow::report_menu_failure(const core::Error& error) {
  ZARN_ERROR(kTrayWindowLogTarget, "tray menu failed", display("error", error.message()));
  show_notification(error.message(), true);
}

core::Result<std::uint32_t> TrayWindow::run_menu(platform::MenuHandle menu) {
  const auto grayed = platform::kMfString | platform::kMfGrayed;
  core::Result<void> filled = append(menu, grayed, kMenuStatusId, tray_tooltip_text(last_shown_));
  for (const MenuItem& item : kActionItems) {
    // Each append runs only if every append before it succeeded, so the first failure is the one
    // reported.
    if (filled) filled = append(menu, platform::kMfString, item.id, item.text);
  }
  if (filled) filled = append(menu, platform::kMfSeparator, 0, {});
  if (filled) filled = append(menu, grayed, 0, about_item());
  if (!filled) return std::unexpected(std::move(filled.error()));

  auto at = platform::cursor_position();
  if (!at) return std::unexpected(platform::to_error(at.error()));
  (void)platform::set_foreground_window(window_);
  // open_menu_ is set only while the menu is tracked; during that time update_status edits its
  // status line and on_message declines to open another menu.
  open_menu_ = menu;
  const std::uint32_t chosen =
      platform::track_popup_menu(menu, platform::kTpmReturnCmdRightButton, *at, window_);
  open_menu_ = 0;
  // The shell's advice for notification-area menus: let the menu close properly.
  (void)platform::post_message(platform::WindowMessage{window_, platform::kWmNull, 0, 0});
  (void)platform::shell_notify_icon(platform::kNimSetFocus, icon_data());
  return chosen;
}

core::Result<void> TrayWindow::choose(std::uint32_t id) {
  const std::optional<TrayAction> action = action_for(id);
  if (!action) return {};  // dismissed
  if (action_running_) {
    show_notification("A support action is already running. Please wait.", false);
    return {};
  }
  runtime::SendResult<TrayAction> sent = parts_.actions.try_send(*action);
  if (!sent.queued()) {
    // The message() of this error is the context "Support worker unavailable", with the send
    // status beneath it.
    return std::unexpected(core::Error(std::string(runtime::to_string(sent.status)))
                               .context("Support worker unavailable"));
  }
  action_running_ = true;
  return {};
}

void TrayWindow::destroy() {
  remove_icon();
  parts_.control->hwnd.store(0);
  if (platform::is_window(window_)) {
    // The handler is cleared first, so the kWmDestroy branch of on_message does not run for this
    // destruction; the icon removal and hwnd reset above take its place.
    platform::set_window_handler(window_, nullptr);
    (void)platform::destroy_window(window_);
  }
  (void)platform::destroy_icon(parts_.icon);
}

}  // namespace zarn::host
