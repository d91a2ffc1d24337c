#pragma once

// The simulated shell behind platform/api/tray_shell.hpp: windows with a real message
// queue and real-time timers, a notification area, menus, a clipboard and global memory,
// all in this process. Every call is recorded as a JSON object ({"call": the Windows
// function's name, then its arguments}); tests read the record, make calls fail and
// script the menu.
//
// Machine file member (Linux builds only), every part optional:
//
//   "tray_shell": {
//     "record": "/tmp/x/shell.jsonl",        // each call appended as one JSON line
//     "fail": {"RegisterClassExW": 1410,     // the call fails with this code, every time
//              "Shell_NotifyIconW.NIM_ADD": 0},
//     "downloads": "/home/u/Downloads",      // the Downloads known folder
//     "downloads_error": 2147500037,         // or: its lookup fails with this HRESULT
//     "menu_choices": [103],                 // what the next menus return, in order
//     "clicks": [300],                       // left clicks on the icon, in ms after it
//                                            // was first added
//     "local_time": [2026, 3, 4, 5, 6, 7]    // GetLocalTime's answer: year, month, day,
//   }                                        // hour, minute, second (else the clock's)
//
// Without "downloads" the known-folder lookup fails with E_FAIL.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/api/tray_shell.hpp"

namespace zarn::platform::sim {

// Forgets every window, class, timer, menu, icon, clipboard content, injected failure,
// hook and recorded call; the machine's "tray_shell" member is read again.
void reset_shell();

// The calls made so far, oldest first.
std::vector<nlohmann::json> shell_calls();
// Those of one function ("Shell_NotifyIconW"), oldest first.
std::vector<nlohmann::json> shell_calls(std::string_view call);

// The next `times` calls of `call` fail with `code` (a Win32 error, or an HRESULT for the
// known-folder lookup). Shell_NotifyIconW is named with its message:
// "Shell_NotifyIconW.NIM_MODIFY". A call returning BOOL just returns false.
void fail_shell_call(std::string_view call, std::uint32_t code, std::uint32_t times = 1);

// Runs inside TrackPopupMenu (as its modal loop would) and gives its result. Without a
// hook the machine's "menu_choices" are used in turn, then 0.
void set_menu_hook(std::function<std::uint32_t(MenuHandle)> hook);

// The Downloads known folder; none makes the lookup fail with E_FAIL.
void set_downloads_folder(std::optional<std::u16string> path);
// A fixed local time instead of the clock's.
void set_local_time(std::optional<LocalTime> time);

// What the clipboard holds as CF_UNICODETEXT, without its terminating NUL.
std::optional<std::u16string> clipboard_text();
bool clipboard_is_open();
// Global memory blocks allocated and neither freed nor handed to the clipboard.
std::size_t live_global_memory();
// Empties the notification area, as a restart of Explorer does.
void clear_notification_area();
// Icons in the notification area now.
std::size_t notification_icons();
// Windows that exist now.
std::size_t live_windows();

}  // namespace zarn::platform::sim
