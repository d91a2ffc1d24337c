#pragma once

// The notification-area icon and everything around it, one Windows call per function:
// the hidden tool window with its class and message pump, Shell_NotifyIconW, the icon,
// the popup menu, the timer, the clipboard with its global memory, the Downloads known
// folder, the local time and starting Explorer. The calls return raw results (a BOOL as
// bool, a Win32 error code, an HRESULT) so that everything above them is portable.
//
// Threads: the window calls (window, timer, menu, clipboard, message pump) are made on
// the thread that created the window; `post_message` may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "platform/api/hresult.hpp"
#include "platform/api/os_error.hpp"

namespace zarn::platform {

// Handles as the platform gives them; 0 is "none".
using WindowHandle = std::uintptr_t;
using IconHandle = std::uintptr_t;
using MenuHandle = std::uintptr_t;
using ModuleHandle = std::uintptr_t;
using GlobalMemory = std::uintptr_t;

// Window messages and notification codes the tray handles.
inline constexpr std::uint32_t kWmNull = 0x0000;
inline constexpr std::uint32_t kWmDestroy = 0x0002;
inline constexpr std::uint32_t kWmClose = 0x0010;
inline constexpr std::uint32_t kWmQueryEndSession = 0x0011;
inline constexpr std::uint32_t kWmEndSession = 0x0016;
inline constexpr std::uint32_t kWmContextMenu = 0x007B;
inline constexpr std::uint32_t kWmTimer = 0x0113;
inline constexpr std::uint32_t kWmPowerBroadcast = 0x0218;
inline constexpr std::uint32_t kWmApp = 0x8000;
inline constexpr std::uint32_t kNinSelect = 0x0400;
inline constexpr std::uint32_t kNinKeySelect = 0x0401;

inline constexpr std::uint32_t kWsExToolWindow = 0x00000080;

// Shell_NotifyIconW messages and flags.
inline constexpr std::uint32_t kNimAdd = 0;
inline constexpr std::uint32_t kNimModify = 1;
inline constexpr std::uint32_t kNimDelete = 2;
inline constexpr std::uint32_t kNimSetFocus = 3;
inline constexpr std::uint32_t kNimSetVersion = 4;
inline constexpr std::uint32_t kNifMessage = 0x01;
inline constexpr std::uint32_t kNifIcon = 0x02;
inline constexpr std::uint32_t kNifTip = 0x04;
inline constexpr std::uint32_t kNifInfo = 0x10;
inline constexpr std::uint32_t kNifShowTip = 0x80;
inline constexpr std::uint32_t kNiifInfo = 1;
inline constexpr std::uint32_t kNiifError = 3;
inline constexpr std::uint32_t kNotifyIconVersion4 = 4;

// Menu flags.
inline constexpr std::uint32_t kMfString = 0x0000;
inline constexpr std::uint32_t kMfGrayed = 0x0001;
inline constexpr std::uint32_t kMfSeparator = 0x0800;
inline constexpr std::uint32_t kTpmReturnCmdRightButton = 0x0102;

inline constexpr std::uint32_t kCfUnicodeText = 13;

// The members of NOTIFYICONDATAW that this program fills; the platform sets the full
// structure size and leaves every other member zero. Texts longer than their field are
// cut by the caller; the platform cuts nothing.
struct NotifyIconData {
  WindowHandle window = 0;
  std::uint32_t id = 0;
  std::uint32_t flags = 0;
  std::uint32_t callback_message = 0;
  IconHandle icon = 0;
  std::u16string tip;         // at most 127 units
  std::u16string info;        // at most 255 units
  std::u16string info_title;  // at most 63 units
  std::uint32_t info_flags = 0;
  std::uint32_t version = 0;
};

// A window message as the pump hands it over.
struct WindowMessage {
  WindowHandle window = 0;
  std::uint32_t message = 0;
  std::uintptr_t wparam = 0;
  std::intptr_t lparam = 0;
};

// The portable body of a window procedure. The platform's procedure passes every
// message of a window whose handler slot (GWLP_USERDATA) holds one to `on_message`;
// none means "DefWindowProcW". Without a handler every message goes to DefWindowProcW.
class WindowMessageHandler {
 public:
  virtual std::optional<std::intptr_t> on_message(const WindowMessage& message) = 0;

 protected:
  ~WindowMessageHandler() = default;
};

struct CursorPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// GetLocalTime's fields that the program uses.
struct LocalTime {
  std::uint16_t year = 0;
  std::uint16_t month = 0;
  std::uint16_t day = 0;
  std::uint16_t hour = 0;
  std::uint16_t minute = 0;
  std::uint16_t second = 0;
};

// GetModuleHandleW(NULL).
[[nodiscard]] std::expected<ModuleHandle, OsError> module_handle();
// RegisterClassExW: style 0, the platform's window procedure, no icon, cursor, brush or menu.
[[nodiscard]] std::expected<void, OsError> register_window_class(const std::u16string& name,
                                                                 ModuleHandle module);
bool unregister_window_class(const std::u16string& name, ModuleHandle module);
// RegisterWindowMessageW; 0 on failure.
std::uint32_t register_window_message(const std::u16string& name);
// CreateWindowExW: style 0, position and size 0, no parent or menu.
[[nodiscard]] std::expected<WindowHandle, OsError> create_window(const std::u16string& class_name,
                                                                 const std::u16string& title,
                                                                 std::uint32_t ex_style,
                                                                 ModuleHandle module);
// SetWindowLongPtrW(GWLP_USERDATA); nullptr clears the slot.
void set_window_handler(WindowHandle window, WindowMessageHandler* handler);
bool destroy_window(WindowHandle window);
bool is_window(WindowHandle window);
bool set_foreground_window(WindowHandle window);
bool post_message(const WindowMessage& message);
void post_quit_message(int exit_code);
// GetMessageW on every window of the calling thread: >0 a message, 0 WM_QUIT, -1 failure.
int get_message(WindowMessage& message);
void translate_message(const WindowMessage& message);
void dispatch_message(const WindowMessage& message);

bool set_timer(WindowHandle window, std::uintptr_t id, std::uint32_t period_ms);
bool kill_timer(WindowHandle window, std::uintptr_t id);

// CreateIconFromResourceEx on PNG data: icon-resource format 0x30000, default size and flags.
[[nodiscard]] std::expected<IconHandle, OsError> create_icon_from_png(
    std::span<const std::uint8_t> png);
bool destroy_icon(IconHandle icon);

// Shell_NotifyIconW.
bool shell_notify_icon(std::uint32_t message, const NotifyIconData& data);

[[nodiscard]] std::expected<MenuHandle, OsError> create_popup_menu();
[[nodiscard]] std::expected<void, OsError> append_menu(MenuHandle menu, std::uint32_t flags,
                                                       std::uintptr_t id,
                                                       const std::u16string& text);
// ModifyMenuW by command, the new item keeping `id`.
bool modify_menu(MenuHandle menu, std::uint32_t id, std::uint32_t flags,
                 const std::u16string& text);
bool destroy_menu(MenuHandle menu);
[[nodiscard]] std::expected<CursorPosition, OsError> cursor_position();
// TrackPopupMenu; with TPM_RETURNCMD the chosen identifier, 0 when dismissed. Runs the
// menu's modal loop, which keeps dispatching the thread's messages.
std::uint32_t track_popup_menu(MenuHandle menu, std::uint32_t flags, CursorPosition at,
                               WindowHandle owner);

// GlobalAlloc(GMEM_MOVEABLE), GlobalLock (nullptr on failure), GlobalUnlock, GlobalFree.
[[nodiscard]] std::expected<GlobalMemory, OsError> global_alloc_moveable(std::size_t bytes);
void* global_lock(GlobalMemory memory);
bool global_unlock(GlobalMemory memory);
bool global_free(GlobalMemory memory);

[[nodiscard]] std::expected<void, OsError> open_clipboard(WindowHandle owner);
[[nodiscard]] std::expected<void, OsError> empty_clipboard();
// On success the memory belongs to the clipboard.
[[nodiscard]] std::expected<void, OsError> set_clipboard_data(std::uint32_t format,
                                                              GlobalMemory memory);
bool close_clipboard();

// SHGetKnownFolderPath(FOLDERID_Downloads, 0, NULL): the path's UTF-16 units unchanged,
// the buffer freed.
[[nodiscard]] std::expected<std::u16string, HResult> known_folder_downloads();

// GetLocalTime.
LocalTime local_time();

// CreateProcessW with no application name and this command line (the program found by
// the ordinary search), standard input, output and error on the null device; both
// handles of the new process are closed at once.
[[nodiscard]] std::expected<void, OsError> start_detached_process(
    const std::u16string& command_line);

}  // namespace zarn::platform
