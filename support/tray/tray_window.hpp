#pragma once

// The tray's hidden window: its procedure, the notification-area icon with the status
// tooltip, the menu with the three support actions, the balloons and the clipboard.
// Everything here runs on the tray thread "zarn-tray"; only `TrayControl` is shared.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "platform/api/tray_shell.hpp"
#include "support/tray/support_worker.hpp"
#include "support/tray/tray_status.hpp"

namespace zarn::host {

inline constexpr std::string_view kTrayWindowLogTarget = "tavrel_host::tray::windows";

// Shared by the host thread and the tray thread.
struct TrayControl {
  std::atomic<platform::WindowHandle> hwnd{0};  // 0 while there is no window
  std::atomic<bool> closing{false};             // set by stop_tray
};

// Set on WM_CLOSE and on WM_ENDSESSION(TRUE); read when the message pump ends.
std::atomic<bool>& tray_quit_flag();

inline constexpr std::uint32_t kTrayIconId = 1;
inline constexpr std::uint32_t kTrayCallbackMessage = platform::kWmApp + 1;
inline constexpr std::uintptr_t kTrayTimerId = 1;
// The window's timer: status changes and support results show within 100 ms.
inline constexpr std::uint32_t kTrayTimerPeriodMs = 100;

// Menu identifiers.
inline constexpr std::uint32_t kMenuStatusId = 100;
inline constexpr std::uint32_t kMenuDownloadLogsId = 101;
inline constexpr std::uint32_t kMenuOpenLogsFolderId = 102;
inline constexpr std::uint32_t kMenuCopyDiagnosticsId = 103;

// The window state, owned by the window (its handler slot points here).
class TrayWindow final : public platform::WindowMessageHandler {
 public:
  struct Parts {
    TrayActionSender actions;
    TrayResultReceiver results;
    std::shared_ptr<TrayControl> control;
    TrayStatusReader status;
    platform::IconHandle icon = 0;
    std::uint32_t taskbar_created = 0;  // the registered "TaskbarCreated" message, 0 if none
  };

  // The last shown status is the cell's value now.
  explicit TrayWindow(Parts parts);

  void attach(platform::WindowHandle window) { window_ = window; }
  platform::WindowHandle window() const { return window_; }

  std::optional<std::intptr_t> on_message(const platform::WindowMessage& message) override;

  // NIM_ADD with the last shown status's tooltip, then NIM_SETVERSION 4.
  [[nodiscard]] core::Result<void> add_icon();
  // NIM_DELETE; the result is ignored.
  void remove_icon();
  // An info or error balloon; a failure is logged, never returned.
  void show_notification(std::string_view text, bool error);
  // The 100 ms tick: closing, the status, the action results.
  void tick();
  // Builds and runs the menu and queues the chosen action.
  void open_menu();
  // Teardown: icon removed, window destroyed if it still exists, icon handle released.
  void destroy();

  TrayStatus last_shown() const { return last_shown_; }
  bool action_running() const { return action_running_; }

 private:
  platform::NotifyIconData icon_data() const;
  void update_status();
  void take_results();
  void present(TrayActionResult result);
  void present_failure(const core::Error& error);
  [[nodiscard]] core::Result<std::uint32_t> run_menu(platform::MenuHandle menu);
  [[nodiscard]] core::Result<void> choose(std::uint32_t id);
  void report_menu_failure(const core::Error& error);

  Parts parts_;
  platform::WindowHandle window_ = 0;
  TrayStatus last_shown_;
  platform::MenuHandle open_menu_ = 0;
  bool action_running_ = false;
};

// A text cut to at most `max_units` UTF-16 units, never between a surrogate pair.
std::u16string cut_utf16(std::string_view text, std::size_t max_units);

}  // namespace zarn::host
