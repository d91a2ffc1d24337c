/*
 * Wraps the Win32 calls a tray program needs behind portable handle types: hidden windows whose
 * procedure forwards each message to a WindowMessageHandler kept in the window's user data, the
 * message loop, timers, notification-area icons, popup menus, the clipboard, the Downloads folder,
 * local time and a detached child process. Failures come back either as false or as the thread's
 * last error, captured right after the failing call. get_message saves the full MSG it received in
 * a thread-local. translate_message and dispatch_message, when called with the same values, then
 * hand the system the original time and cursor point. Handles cross the boundary only by
 * reinterpret_cast, so ownership stays with the caller, and creating calls are paired with destroy
 * or free calls.
 */
#include "platform/api/tray_shell.hpp"

// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <knownfolders.h>
// clang-format on

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace zarn::platform {
namespace {

// The full structure the shell expects of this program (Vista and later members).
static_assert(sizeof(NOTIFYICONDATAW) == 976);

HWND to_hwnd(WindowHandle window) {
  return reinterpret_cast<HWND>(window);
}

// Must run directly after the failing call, before any other call can overwrite the thread's last
// error.
[[nodiscard]] OsError last_error() {
  return OsError{static_cast<std::uint32_t>(::GetLastError())};
}

template <std::size_t N>
void copy_text(WCHAR (&field)[N], const std::u16string& text) {
  // Truncates to leave room for the terminator: with N of 4, "abcdef" is stored as "abc" followed
  // by a null.
  const std::size_t length = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), length * sizeof(WCHAR));
  field[length] = L'\0';
}

// Reinterprets the UTF-16 units as WCHAR, both 16 bits here; the pointer is valid only while text
// lives and is unchanged.
const WCHAR* wide(const std::u16string& text) {
  return reinterpret_cast<const WCHAR*>(text.c_str());
}

// The window procedure of every tray window: the handler in GWLP_USERDATA first.
LRESULT CALLBACK tray_wnd_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // Null until set_window_handler runs, which includes the messages sent during CreateWindowExW
  // itself; those fall through to DefWindowProcW.
  auto* handler = reinterpret_cast<WindowMessageHandler*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (handler != nullptr) {
    const WindowMessage portable{reinterpret_cast<WindowHandle>(hwnd), message,
                                 static_cast<std::uintptr_t>(wparam),
                                 static_cast<std::intptr_t>(lparam)};
    // An empty result means the handler declined the message, so default processing still runs.
    if (const auto result = handler->on_message(portable)) return static_cast<LRESULT>(*result);
  }
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

// The last message GetMessageW gave this thread, dispatched whole (time and point too).
thread_local MSG t_last_message{};

// Returns the saved MSG only when the window, message and both parameters all match; any other
// message gets zero time and point rather than stale ones.
MSG to_msg(const WindowMessage& message) {
  if (t_last_message.hwnd == to_hwnd(message.window) && t_last_message.message == message.message &&
      t_last_message.wParam == message.wparam && t_last_message.lParam == message.lparam) {
    return t_last_message;
  }
  MSG msg{};
  msg.hwnd = to_hwnd(message.window);
  msg.message = message.message;
  msg.wParam = static_cast<WPARAM>(message.wparam);
  msg.lParam = static_cast<LPARAM>(message.lparam);
  return msg;
}

// An inheritable handle to the null device, closed when released.
class NullDevice {
 public:
  NullDevice() {
    // The handle must be inheritable so the child can receive it as its standard handles.
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    handle_ =
        ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      &attributes, OPEN_EXISTING, 0, nullptr);
  }
  ~NullDevice() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  NullDevice(const NullDevice&) = delete;
  NullDevice& operator=(const NullDevice&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace

// A null name gives the module of the running executable.
std::expected<ModuleHandle, OsError> module_handle() {
  HMODULE module = ::GetModuleHandleW(nullptr);
  if (module == nullptr) return std::unexpected(last_error());
  return reinterpret_cast<ModuleHandle>(module);
}

std::expected<void, OsError> register_window_class(const std::u16string& name,
                                                   ModuleHandle module) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.style = 0;
  window_class.lpfnWndProc = tray_wnd_proc;
  window_class.hInstance = reinterpret_cast<HINSTANCE>(module);
  window_class.lpszClassName = wide(name);
  if (::RegisterClassExW(&window_class) == 0) return std::unexpected(last_error());
  return {};
}

bool unregister_window_class(const std::u16string& name, ModuleHandle module) {
  return ::UnregisterClassW(wide(name), reinterpret_cast<HINSTANCE>(module)) != FALSE;
}

std::uint32_t register_window_message(const std::u16string& name) {
  return ::RegisterWindowMessageW(wide(name));
}

std::expected<WindowHandle, OsError> create_window(const std::u16string& class_name,
                                                   const std::u16string& title,
                                                   std::uint32_t ex_style, ModuleHandle module) {
  // Zero style, position and size, with no parent, menu or creation parameter: the window is never
  // visible and exists only to receive messages.
  HWND hwnd = ::CreateWindowExW(ex_style, wide(class_name), wide(title), 0, 0, 0, 0, 0, nullptr,
                                nullptr, reinterpret_cast<HINSTANCE>(module), nullptr);
  if (hwnd == nullptr) return std::unexpected(last_error());
  return reinterpret_cast<WindowHandle>(hwnd);
}

// Passing nullptr detaches the handler so later messages fall to DefWindowProcW; the handler must
// outlive the window or be detached first.
void set_window_handler(WindowHandle window, WindowMessageHandler* handler) {
  ::SetWindowLongPtrW(to_hwnd(window), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(handler));
}

bool destroy_window(WindowHandle window) {
  return ::DestroyWindow(to_hwnd(window)) != FALSE;
}

bool is_window(WindowHandle window) {
  return ::IsWindow(to_hwnd(window)) != FALSE;
}

bool set_foreground_window(WindowHandle window) {
  return ::SetForegroundWindow(to_hwnd(window)) != FALSE;
}

bool post_message(const WindowMessage& message) {
  return ::PostMessageW(to_hwnd(message.window), message.message,
                        static_cast<WPARAM>(message.wparam),
                        static_cast<LPARAM>(message.lparam)) != FALSE;
}

void post_quit_message(int exit_code) {
  ::PostQuitMessage(exit_code);
}

// Returns -1 on failure and leaves message untouched, 0 when WM_QUIT arrives, and 1 for any other
// message.
int get_message(WindowMessage& message) {
  MSG msg{};
  const BOOL result = ::GetMessageW(&msg, nullptr, 0, 0);
  if (result == -1) return -1;
  // Saved before the conversion, because WindowMessage drops the time and point that to_msg later
  // restores.
  t_last_message = msg;
  message = WindowMessage{reinterpret_cast<WindowHandle>(msg.hwnd), msg.message,
                          static_cast<std::uintptr_t>(msg.wParam),
                          static_cast<std::intptr_t>(msg.lParam)};
  return result == 0 ? 0 : 1;
}

void translate_message(const WindowMessage& message) {
  const MSG msg = to_msg(message);
  ::TranslateMessage(&msg);
}

void dispatch_message(const WindowMessage& message) {
  const MSG msg = to_msg(message);
  ::DispatchMessageW(&msg);
}

bool set_timer(WindowHandle window, std::uintptr_t id, std::uint32_t period_ms) {
  return ::SetTimer(to_hwnd(window), static_cast<UINT_PTR>(id), period_ms, nullptr) != 0;
}

bool kill_timer(WindowHandle window, std::uintptr_t id) {
  return ::KillTimer(to_hwnd(window), static_cast<UINT_PTR>(id)) != FALSE;
}

std::expected<IconHandle, OsError> create_icon_from_png(std::span<const std::uint8_t> png) {
  // The call only reads the bytes, whatever its parameter's type says.
  auto* bytes = const_cast<PBYTE>(reinterpret_cast<const BYTE*>(png.data()));
  // TRUE asks for an icon rather than a cursor; a width and height of zero, without
  // LR_DEFAULTSIZE, keep the image's own size.
  HICON icon = ::CreateIconFromResourceEx(bytes, static_cast<DWORD>(png.size()), TRUE, 0x00030000,
                                          0, 0, LR_DEFAULTCOLOR);
  if (icon == nullptr) return std::unexpected(last_error());
  return reinterpret_cast<IconHandle>(icon);
}

bool destroy_icon(IconHandle icon) {
  return ::DestroyIcon(reinterpret_cast<HICON>(icon)) != FALSE;
}

bool shell_notify_icon(std::uint32_t message, const NotifyIconData& data) {
  // Zero-initialized so the members not copied below stay empty; uFlags decides which of the
  // copied fields the shell reads.
  NOTIFYICONDATAW native{};
  native.cbSize = sizeof(native);
  native.hWnd = to_hwnd(data.window);
  native.uID = data.id;
  native.uFlags = data.flags;
  native.uCallbackMessage = data.callback_message;
  native.hIcon = reinterpret_cast<HICON>(data.icon);
  // Texts longer than a fixed-size field are cut to fit rather than failing the call.
  copy_text(native.szTip, data.tip);
  copy_text(native.szInfo, data.info);
  copy_text(native.szInfoTitle, data.info_title);
  native.dwInfoFlags = data.info_flags;
  native.uVersion = data.version;
  return ::Shell_NotifyIconW(message, &native) != FALSE;
}

std::expected<MenuHandle, OsError> create_popup_menu() {
  HMENU menu = ::CreatePopupMenu();
  if (menu == nullptr) return std::unexpected(last_error());
  return reinterpret_cast<MenuHandle>(menu);
}

std::expected<void, OsError> append_menu(MenuHandle menu, std::uint32_t flags, std::uintptr_t id,
                                         const std::u16string& text) {
  // A separator takes no text, so its item pointer is null.
  const WCHAR* item = (flags & kMfSeparator) != 0 ? nullptr : wide(text);
  if (::AppendMenuW(reinterpret_cast<HMENU>(menu), flags, static_cast<UINT_PTR>(id), item) ==
      FALSE) {
    return std::unexpected(last_error());
  }
  return {};
}

bool modify_menu(MenuHandle menu, std::uint32_t id, std::uint32_t flags,
                 const std::u16string& text) {
  // MF_BYCOMMAND is always added so id names the item to change, and the same id stays its
  // command.
  return ::ModifyMenuW(reinterpret_cast<HMENU>(menu), id, MF_BYCOMMAND | flags,
                       static_cast<UINT_PTR>(id), wide(text)) != FALSE;
}

bool destroy_menu(MenuHandle menu) {
  return ::DestroyMenu(reinterpret_cast<HMENU>(menu)) != FALSE;
}

std::expected<CursorPosition, OsError> cursor_position() {
  POINT point{};
  if (::GetCursorPos(&point) == FALSE) return std::unexpected(last_error());
  return CursorPosition{point.x, point.y};
}

std::uint32_t track_popup_menu(MenuHandle menu, std::uint32_t flags, CursorPosition at,
                               WindowHandle owner) {
  const BOOL chosen = ::TrackPopupMenu(reinterpret_cast<HMENU>(menu), flags, at.x, at.y, 0,
                                       to_hwnd(owner), nullptr);
  // When the flags ask for the chosen command, the call returns its ID; a dismissed menu or a
  // failure yields 0, read as no choice.
  return chosen > 0 ? static_cast<std::uint32_t>(chosen) : 0;
}

std::expected<GlobalMemory, OsError> global_alloc_moveable(std::size_t bytes) {
  // Moveable memory is the form SetClipboardData takes: lock it to fill it, and unlock it before
  // handing it over.
  HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (memory == nullptr) return std::unexpected(last_error());
  return reinterpret_cast<GlobalMemory>(memory);
}

void* global_lock(GlobalMemory memory) {
  return ::GlobalLock(reinterpret_cast<HGLOBAL>(memory));
}

bool global_unlock(GlobalMemory memory) {
  return ::GlobalUnlock(reinterpret_cast<HGLOBAL>(memory)) != FALSE;
}

bool global_free(GlobalMemory memory) {
  // GlobalFree returns null on success, hence the comparison.
  return ::GlobalFree(reinterpret_cast<HGLOBAL>(memory)) == nullptr;
}

std::expected<void, OsError> open_clipboard(WindowHandle owner) {
  if (::OpenClipboard(to_hwnd(owner)) == FALSE) return std::unexpected(last_error());
  return {};
}

std::expected<void, OsError> empty_clipboard() {
  if (::EmptyClipboard() == FALSE) return std::unexpected(last_error());
  return {};
}

std::expected<void, OsError> set_clipboard_data(std::uint32_t format, GlobalMemory memory) {
  // On success the clipboard owns the memory; on failure it stays the caller's to free.
  if (::SetClipboardData(format, reinterpret_cast<HANDLE>(memory)) == nullptr) {
    return std::unexpected(last_error());
  }
  return {};
}

bool close_clipboard() {
  return ::CloseClipboard() != FALSE;
}

std::expected<std::u16string, HResult> known_folder_downloads() {
  PWSTR path = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &path);
  std::u16string text;
  // The buffer is copied and then freed even when the call reports failure, so nothing leaks on
  // either path.
  if (path != nullptr) {
    text.assign(reinterpret_cast<const char16_t*>(path), std::wcslen(path));
    ::CoTaskMemFree(path);
  }
  if (FAILED(result)) return std::unexpected(HResult{static_cast<std::uint32_t>(result)});
  return text;
}

LocalTime local_time() {
  SYSTEMTIME now{};
  ::GetLocalTime(&now);
  return LocalTime{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

// Starts command_line with all three standard handles on the null device and returns once the
// process exists, without waiting for it.
std::expected<void, OsError> start_detached_process(const std::u16string& command_line) {
  NullDevice null_device;
  if (null_device.get() == INVALID_HANDLE_VALUE) return std::unexpected(last_error());

  // Only the null device is inherited, never the host's own pipes to the browser.
  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  // The first call only reports the size one attribute needs, and its failure is expected.
  std::vector<std::byte> list_storage(list_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
  if (::InitializeProcThreadAttributeList(attributes, 1, 0, &list_size) == FALSE) {
    return std::unexpected(last_error());
  }
  HANDLE inherited = null_device.get();
  // Limits inheritance to this one handle, even though CreateProcessW below is told to inherit
  // handles.
  if (::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &inherited,
                                  sizeof(inherited), nullptr, nullptr) == FALSE) {
    const OsError error = last_error();
    ::DeleteProcThreadAttributeList(attributes);
    return std::unexpected(error);
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_device.get();
  startup.StartupInfo.hStdOutput = null_device.get();
  startup.StartupInfo.hStdError = null_device.get();
  startup.lpAttributeList = attributes;

  // A writable copy, because CreateProcessW may modify the command-line buffer it is given.
  std::wstring line(command_line.begin(), command_line.end());
  PROCESS_INFORMATION process{};
  const BOOL started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                        EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                                        nullptr, nullptr, &startup.StartupInfo, &process);
  // Read before DeleteProcThreadAttributeList runs, since that call could change the last error.
  const OsError error = last_error();
  ::DeleteProcThreadAttributeList(attributes);
  if (started == FALSE) return std::unexpected(error);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return {};
}

}  // namespace zarn::platform
