/*
 * Simulates, in one process, the window, tray icon, menu, clipboard, global memory and clock calls
 * of the platform layer, with all state in one Shell guarded by a single mutex. Most platform
 * calls lock that mutex and pass through enter before touching the simulated state. enter rereads
 * the machine's scripted settings when the machine changed, records the call as JSON and returns
 * any injected failure code. get_message pumps per-thread queues, scripted icon clicks and timers,
 * sleeping on a condition variable that posting calls notify. Window handlers and the menu hook
 * run with the mutex released, so they may call back into the simulation.
 */
#include "platform/sim/tray_shell.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "core/text.hpp"
#include "platform/sim/machine.hpp"

namespace zarn::platform::sim {
namespace {

using nlohmann::json;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::uint32_t kWmQuit = 0x0012;
constexpr std::uint32_t kErrorClassAlreadyExists = 1410;
constexpr std::uint32_t kErrorClipboardNotOpen = 1418;
constexpr std::uint32_t kErrorInvalidMenuHandle = 1401;
constexpr std::uint32_t kEFail = 0x8000'4005;
// As a remaining count, kAlways is never decremented by enter, so a failure read from the machine
// repeats on every call.
constexpr std::uint32_t kAlways = 0xFFFF'FFFF;

// due is the steady-clock time the timer next fires; due_timer moves it forward each time it
// fires.
struct SimTimer {
  std::chrono::milliseconds period;
  SteadyTime due;
};

// thread is the creating thread: posts go to its queue, and only its get_message delivers this
// window's timers and scripted clicks. handler stays null until set_window_handler.
struct SimWindow {
  std::thread::id thread;
  WindowMessageHandler* handler = nullptr;
  std::map<std::uintptr_t, SimTimer> timers;
};

struct SimMemory {
  std::vector<std::uint8_t> bytes;
};

// code is what enter returns; times is how many calls it still applies to, where 0 means it no
// longer fires and kAlways means without limit.
struct Failure {
  std::uint32_t code = 0;
  std::uint32_t times = 0;
};

struct Shell {
  std::mutex mutex;
  std::condition_variable posted;
  std::shared_ptr<const Machine> configured_for;  // the machine whose member was read
  // Every recorded call in order, each with its "call" name and, when injected, its "failed" code;
  // reset_shell clears it but configure does not.
  std::vector<json> calls;
  std::optional<std::string> record_path;
  std::unique_ptr<std::ofstream> record_file;
  // Keyed by the full name, including a ".NIM_..." suffix; std::less<> lets enter look up a
  // string_view without building a string.
  std::map<std::string, Failure, std::less<>> failures;
  // Consumed front first by track_popup_menu, and only while no menu hook is set.
  std::deque<std::uint32_t> menu_choices;
  // Survives configure; only reset_shell or set_menu_hook clears it.
  std::function<std::uint32_t(MenuHandle)> menu_hook;
  std::optional<std::u16string> downloads;
  std::uint32_t downloads_error = kEFail;
  std::optional<LocalTime> local_time;
  // Scripted clicks on the icon: delays from the icon's first NIM_ADD.
  std::deque<std::chrono::milliseconds> clicks;
  // Set by the first successful NIM_ADD since reset_shell; scripted click delays are measured from
  // it.
  std::optional<SteadyTime> icon_added_at;
  // The message replayed for each scripted click, built at that first add.
  WindowMessage icon_click{};

  // One counter for windows, icons, menus and global memory, so no two objects share a handle;
  // reset_shell leaves it, so handles keep growing across resets.
  std::uintptr_t next_handle = 0x1000;
  std::set<std::u16string> classes;
  std::map<WindowHandle, SimWindow> windows;
  // Posted messages per thread; an entry is created on first use by a post or by get_message.
  std::map<std::thread::id, std::deque<WindowMessage>> queues;
  std::set<IconHandle> icons;
  std::map<MenuHandle, std::vector<json>> menus;
  std::map<GlobalMemory, SimMemory> memory;
  std::optional<WindowHandle> clipboard_owner;
  std::optional<std::u16string> clipboard;
  std::set<std::uint32_t> notify_icons;  // uID of the icons in the notification area

  // Pre-increments by 4, so the first handle is 0x1004, then 0x1008.
  std::uintptr_t new_handle() { return next_handle += 4; }
};

// A function-local static, so the Shell is built once on first use and lives for the rest of the
// process.
Shell& shell() {
  static Shell s;
  return s;
}

std::string narrow(std::u16string_view text) {
  return core::utf16_to_utf8_lossy(text);
}

// Reads the machine's "tray_shell" member when the machine changed since last time.
void configure(Shell& s) {
  // Compares the shared_ptr by identity: the same Machine object keeps injected failures and
  // consumed menu choices, while a different one wipes them, even with equal content. menu_hook
  // and local_time are not reset here, so a machine without "local_time" keeps a previous fixed
  // time; windows and recorded calls survive too.
  const auto current = machine();
  if (s.configured_for == current) return;
  s.configured_for = current;
  s.failures.clear();
  s.menu_choices.clear();
  s.record_path.reset();
  s.record_file.reset();
  s.downloads.reset();
  s.downloads_error = kEFail;
  s.clicks.clear();
  // A missing or non-object member leaves every setting at the defaults just restored, so the
  // known-folder lookup fails with kEFail.
  const auto found = current->document.find("tray_shell");
  if (found == current->document.end() || !found->is_object()) return;
  const json& member = *found;
  if (const auto it = member.find("record"); it != member.end() && it->is_string()) {
    s.record_path = it->get<std::string>();
  }
  if (const auto it = member.find("fail"); it != member.end() && it->is_object()) {
    for (const auto& [name, code] : it->items()) {
      // Failures from the machine get kAlways, so they fire on every call; a code that is not a
      // number makes get throw.
      s.failures[name] = Failure{code.get<std::uint32_t>(), kAlways};
    }
  }
  if (const auto it = member.find("downloads"); it != member.end() && it->is_string()) {
    s.downloads = core::utf8_to_utf16(it->get<std::string>());
  }
  if (const auto it = member.find("downloads_error"); it != member.end()) {
    s.downloads_error = it->get<std::uint32_t>();
  }
  if (const auto it = member.find("clicks"); it != member.end() && it->is_array()) {
    // Each delay counts from the first NIM_ADD, not from the previous click: [300, 500] clicks at
    // 300 ms and at 500 ms.
    for (const json& delay : *it) s.clicks.emplace_back(delay.get<std::int64_t>());
  }
  if (const auto it = member.find("menu_choices"); it != member.end() && it->is_array()) {
    for (const json& choice : *it) s.menu_choices.push_back(choice.get<std::uint32_t>());
  }
  if (const auto it = member.find("local_time"); it != member.end() && it->is_array()) {
    const auto f = it->get<std::vector<std::uint16_t>>();
    // Any length other than six leaves local_time as it was.
    if (f.size() == 6) s.local_time = LocalTime{f[0], f[1], f[2], f[3], f[4], f[5]};
  }
}

// Records one call and takes an injected failure of `name`, if any. Holds the lock.
std::optional<std::uint32_t> enter(Shell& s, std::string_view name, json call) {
  // The caller must already hold s.mutex; configure runs first so that a machine change takes
  // effect before failures are looked up.
  configure(s);
  // Only the part before the first '.' is recorded as the name, so "Shell_NotifyIconW.NIM_ADD"
  // records "Shell_NotifyIconW", while the failure lookup below uses the full name.
  call["call"] = std::string(name.substr(0, name.find('.')));
  std::optional<std::uint32_t> failure;
  // An entry whose count reached 0 stays in the map but no longer fires. Example:
  // fail_shell_call("DestroyIcon", 5, 2) fails the next two DestroyIcon calls, then the count
  // stays at 0.
  if (const auto it = s.failures.find(name); it != s.failures.end() && it->second.times > 0) {
    if (it->second.times != kAlways) --it->second.times;
    // The optional is set even for code 0, and callers test only its presence, so a failure
    // injected with code 0 still fails the call.
    failure = it->second.code;
    call["failed"] = it->second.code;
  }
  // The dump is compact with ensure_ascii off, and the replace handler substitutes invalid UTF-8
  // instead of throwing.
  if (s.record_path) {
    if (!s.record_file) {
      // Opened lazily in append mode, so lines from earlier runs or resets are kept; configure
      // closes the file when the machine changes.
      s.record_file = std::make_unique<std::ofstream>(*s.record_path, std::ios::app);
    }
    *s.record_file << call.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    // Flushed after each line so a reader of the file sees each call as soon as it is made.
    s.record_file->flush();
  }
  s.calls.push_back(std::move(call));
  return failure;
}

// Gives the suffix used both in the record and in failure names; unknown messages share
// "NIM_UNKNOWN".
std::string_view nim_name(std::uint32_t message) {
  switch (message) {
    case kNimAdd:
      return "NIM_ADD";
    case kNimModify:
      return "NIM_MODIFY";
    case kNimDelete:
      return "NIM_DELETE";
    case kNimSetFocus:
      return "NIM_SETFOCUS";
    case kNimSetVersion:
      return "NIM_SETVERSION";
  }
  return "NIM_UNKNOWN";
}

// The window's handler, or none when the window is gone.
std::optional<WindowMessageHandler*> handler_of(WindowHandle window) {
  Shell& s = shell();
  // Locks only for the lookup and unlocks before the handler runs, since handlers may call shell
  // functions that lock the same non-recursive mutex.
  std::lock_guard lock(s.mutex);
  const auto it = s.windows.find(window);
  if (it == s.windows.end()) return std::nullopt;
  // An empty optional means the window is gone; a contained nullptr means the window exists but
  // has no handler yet.
  return it->second.handler;
}

// The window procedure: the handler first, then what DefWindowProcW does for the
// messages the tray leaves to it.
std::intptr_t window_procedure(const WindowMessage& message) {
  const auto handler = handler_of(message.window);
  // Messages for a destroyed window return 0 without reaching any handler.
  if (!handler) return 0;
  if (*handler != nullptr) {
    if (const auto result = (*handler)->on_message(message)) return *result;
  }
  // When no handler answers WM_CLOSE, the window is destroyed, and that delivers WM_DESTROY back
  // through this procedure.
  if (message.message == kWmClose) destroy_window(message.window);
  return 0;
}

// The earliest timer of the calling thread's windows that is due, or the time the next
// one falls due.
std::optional<WindowMessage> due_timer(Shell& s, std::thread::id thread, SteadyTime now,
                                       std::optional<SteadyTime>& next_due) {
  // Scans windows by ascending handle and timers by ascending id, so among several due timers the
  // lowest handle and id win; the rest fire on later calls.
  for (auto& [handle, window] : s.windows) {
    if (window.thread != thread) continue;
    for (auto& [id, timer] : window.timers) {
      if (timer.due <= now) {
        // Rearmed from now rather than from the old due time, so missed periods collapse into one
        // message: period 100 ms, due at 1000, pumped at 1250 gives one WM_TIMER and a next due
        // time of 1350.
        timer.due = now + timer.period;
        return WindowMessage{handle, kWmTimer, id, 0};
      }
      // next_due matters only when nothing is due; it then holds the soonest due time among this
      // thread's timers.
      if (!next_due || timer.due < *next_due) next_due = timer.due;
    }
  }
  return std::nullopt;
}

// A scripted click on the icon that is due, or the time the next one falls due.
std::optional<WindowMessage> due_click(Shell& s, std::thread::id thread, SteadyTime now,
                                       std::optional<SteadyTime>& next_due) {
  // Before any icon is added, scripted clicks stay pending.
  if (s.clicks.empty() || !s.icon_added_at) return std::nullopt;
  const auto window = s.windows.find(s.icon_click.window);
  // Clicks go only to the pump of the thread that created the icon's window; if that window is
  // gone they stay queued.
  if (window == s.windows.end() || window->second.thread != thread) return std::nullopt;
  const SteadyTime due = *s.icon_added_at + s.clicks.front();
  if (due <= now) {
    // Each scripted click fires once.
    s.clicks.pop_front();
    return s.icon_click;
  }
  if (!next_due || due < *next_due) next_due = due;
  return std::nullopt;
}

}  // namespace

// Clearing configured_for forces the final configure to reread the machine even when it is
// unchanged, which restores its failures, clicks and menu choices. The handle counter is not
// reset.
void reset_shell() {
  Shell& s = shell();
  std::lock_guard lock(s.mutex);
  s.configured_for.reset();
  s.calls.clear();
  s.menu_hook = nullptr;
  s.local_time.reset();
  s.icon_added_at.reset();
  s.classes.clear();
  s.windows.clear();
  s.queues.clear();
  s.icons.clear();
  s.menus.clear();
  s.memory.clear();
  s.clipboard_owner.reset();
  s.clipboard.reset();
  s.notify_icons.clear();
  configure(s);
}

std::vector<json> shell_calls() {
  Shell& s = shell();
  std::lock_guard lock(s.mutex);
  return s.calls;
}

// Filters on the recorded "call" field, which holds the name before any '.', so
// "Shell_NotifyIconW" returns the calls for every NIM message.
std::vector<json> shell_calls(std::string_view call) {
  std::vector<json> out;
  for (json& entry : shell_calls()) {
    if (entry["call"] == call) out.push_back(std::move(entry));
  }
  return out;
}

void fail_shell_call(std::string_view call, std::uint32_t code, std::uint32_t times) {
  Shell& s = shell();
  std::lock_guard lock(s.mutex);
  // configure runs first so the next call's configure on the same machine does not wipe this
  // failure; the entry replaces any earlier one of that name, including one from the machine.
  configure(s);
  s.failures[std::string(call)] = Failure{code, times};
}

// While a hook is set, menu_choices are not consumed; a null hook brings them back into use.
void set_menu_hook(std::function<std::uint32_t(MenuHandle)> hook) {
  Shell& s = shell();
  std::lock_guard lock(s.mutex);
  s.menu_hook = std::move(hook);
}

void set_downloads_folder(std::optional<std::u16string> path) {
  Shell& s = shell();
  std::lock_guard lock(s.mutex);
  // configure runs first so the next call's configure on the same machine does not wipe this
  // override; a later machine change replaces it.
  configure(s);
  s.downloads = std::move(path);
}

// Without configure here, a machine change that has "local_time" overwrites this value, and one
// without it keeps it.
void set_local_time(std::optional<LocalTime> time) {
  Shell& s = shell();
  std::lock_guard lock(s.mutex);
  s.local_time = time;
}

std::optional<std::u16string> clipboard_text() {
  Shell& s = shell();
  std::lock_guard lock(s.mutex);
  return s.clipboard;
}

bool clipboard_is_open() {
  Shell& s = shell();
  std::lock_guard lock(s.mutex);
  return s.clipboard_owner.has_value();
}

std::size_t live_global_memory() {
  Shell& s = shell();
  std::lock_guard lock(s.mutex);
  return s.memory.size();
}

// Leaves icon_added_at and icon_click untouched, so scripted clicks keep their timing and their
// original target window.
void clear_notification_area() {
  Shell& s = shell();
  std::lock_guard lock(s.mutex);
  s.notify_icons.clear();
}

std::size_t notification_icons() {
  Shell& s = shell();
  std::lock_guard lock(s.mutex);
  return s.notify_icons.size();
}

std::size_t live_windows() {
  Shell& s = shell();
  std::lock_guard lock(s.mutex);
  return s.windows.size();
}

}  // namespace zarn::platform::sim

namespace zarn::platform {

// The calls below are the simulated shell's; its helpers are used unqualified.
using namespace sim;
using nlohmann::json;

// A fixed module handle unless a failure is injected.
[[nodiscard]] std::expected<ModuleHandle, OsError> module_handle() {
  auto& s = shell();
  std::lock_guard lock(s.mutex);
  if (const auto failed = enter(s, "GetModuleHandleW", {}))
    return std::unexpected(OsError{*failed});
  return ModuleHandle{0x400000};
}

[[nodiscard]] std::expected<void, OsError> register_window_class(const std::u16string& name,
                                                                 ModuleHandle) {
  auto& s = shell();
  std::lock_guard lock(s.mutex);
  if (const auto failed = enter(s, "RegisterClassExW", {{"class", narrow(name)}})) {
    return std::unexpected(OsError{*failed});
  }
  // The injected failure is checked first; a second registration of the same name fails with
  // kErrorClassAlreadyExists and leaves the set unchanged.
  if (!s.classes.insert(name).second) return std::unexpected(OsError{kErrorClassAlreadyExists});
  return {};
}

bool unregister_window_class(const std::u16string& name, ModuleHandle) {
  auto& s = shell();
  std::lock_guard lock(s.mutex);
  if (enter(s, "UnregisterClassW", {{"class", narrow(name)}})) return false;
  // False both on an injected failure and when the class was not registered.
  return s.classes.erase(name) == 1;
}

std::uint32_t register_window_message(const std::u16string& name) {
  auto& s = shell();
  std::lock_guard lock(s.mutex);
  if (enter(s, "RegisterWindowMessageW", {{"name", narrow(name)}})) return 0;
  // Every name gets the same message id; 0 comes only from an injected failure.
  return 0xC0DE;
}

[[nodiscard]] std::expected<WindowHandle, OsError> create_window(const std::u16string& class_name,
                                                                 const std::u16string& title,
                                                                 std::uint32_t ex_style,
                                                                 ModuleHandle) {
  auto& s = shell();
  std::lock_guard lock(s.mutex);
  const json call = {
      {"class", narrow(class_name)}, {"title", narrow(title)}, {"ex_style", ex_style}};
  if (const auto failed = enter(s, "CreateWindowExW", call))
    return std::unexpected(OsError{*failed});
  // Checked after recording, so the record shows the attempt even when the class is unknown.
  if (!s.classes.contains(class_name)) return std::unexpected(OsError{1407});  // class not found
  const WindowHandle handle = s.new_handle();
  // The window belongs to the creating thread, which must run get_message to receive its posts and
  // timers.
  s.windows[handle] = sim::SimWindow{std::this_thread::get_id(), nullptr, {}};
  return handle;
}

void set_window_handler(WindowHandle window, WindowMessageHandler* handler) {
  auto& s = shell();
  std::lock_guard lock(s.mutex);
  (void)enter(s, "SetWindowLongPtrW", {{"window", window}, {"set", handler != nullptr}});
  // An injected failure is recorded but the handler is still set; an unknown window is ignored.
  if (const auto it = s.windows.find(window); it != s.windows.end()) it->second.handler = handler;
}

bool destroy_window(WindowHandle window) {
  auto& s = shell();
  {
    std::lock_guard lock(s.mutex);
    // The lock is dropped before the window procedure runs, because handler_of and the handler
    // lock the mutex themselves.
    if (enter(s, "DestroyWindow", {{"window", window}})) return false;
    if (!s.windows.contains(window)) return false;
  }
  // The window procedure sees WM_DESTROY before the window goes.
  sim::window_procedure(WindowMessage{window, kWmDestroy, 0, 0});
  // Relocks, and reports false if the handler already destroyed the window meanwhile.
  std::lock_guard lock(s.mutex);
  return s.windows.erase(window) == 1;
}

// Neither recorded nor able to fail.
bool is_window(WindowHandle window) {
  auto& s = shell();
  std::lock_guard lock(s.mutex);
  return s.windows.contains(window);
}

bool set_foreground_window(WindowHandle window) {
  auto& s = shell();
  std::lock_guard lock(s.mutex);
  // False on an injected failure or an unknown window; nothing else changes.
  return !enter(s, "SetForegroundWindow", {{"window", window}}) && s.windows.contains(window);
}

bool post_message(const WindowMessage& message) {
  auto& s = shell();
  std::lock_guard lock(s.mutex);
  if (enter(s, "PostMessageW", {{"window", message.window}, {"message", message.message}})) {
    return false;
  }
  const auto it = s.windows.find(message.window);
  if (it == s.windows.end()) return false;
  // Goes to the queue of the thread that created the window, not the caller's, so a post from
  // another thread wakes the owning pump.
  s.queues[it->second.thread].push_back(message);
  // notify_all, because every pump shares one condition variable; each woken pump rechecks its own
  // queue and sleeps again.
  s.posted.notify_all();
  return true;
}

void post_quit_message(int exit_code) {
  auto& s = shell();
  std::lock_guard lock(s.mutex);
  (void)enter(s, "PostQuitMessage", {{"exit_code", exit_code}});
  // Queued on the caller's own thread with no window and the exit code as wParam; get_message
  // returns 0 when it reaches it.
  s.queues[std::this_thread::get_id()].push_back(
      WindowMessage{0, sim::kWmQuit, static_cast<std::uintptr_t>(exit_code), 0});
  s.posted.notify_all();
}

int get_message(WindowMessage& message) {
  auto& s = shell();
  std::unique_lock lock(s.mutex);
  // configure runs here because enter is skipped on normal calls.
  sim::configure(s);
  // Only a failing GetMessageW is recorded: the pump calls it at every tick.
  if (const auto it = s.failures.find("GetMessageW"); it != s.failures.end() && it->second.times) {
    (void)sim::enter(s, "GetMessageW", {});
    return -1;
  }
  const auto thread = std::this_thread::get_id();
  for (;;) {
    // Fetched anew on each turn because reset_shell may clear the map while this thread waits.
    auto& queue = s.queues[thread];
    if (!queue.empty()) {
      message = queue.front();
      queue.pop_front();
      // A quit message is still handed out, but it yields 0, the pump's signal to stop.
      return message.message == sim::kWmQuit ? 0 : 1;
    }
    std::optional<sim::SteadyTime> next_due;
    const auto now = std::chrono::steady_clock::now();
    // Precedence: posted messages, then a due scripted click, then a due timer; both helpers fill
    // next_due when nothing is due.
    if (auto click = sim::due_click(s, thread, now, next_due)) {
      message = *click;
      return 1;
    }
    if (auto timer = sim::due_timer(s, thread, now, next_due)) {
      message = *timer;
      return 1;
    }
    if (next_due) {
      // Sleeps until the nearest timer or click, a notification or a spurious wakeup, then
      // rechecks everything; with no due time pending it waits for a notification alone.
      s.posted.wait_until(lock, *next_due);
    } else {
      s.posted.wait(lock);
    }
  }
}

// Does nothing.
void translate_message(const WindowMessage&) {}

// Runs on the caller's thread without the lock, so the handler may call any shell function;
// messages for destroyed windows are dropped.
void dispatch_message(const WindowMessage& message) {
  sim::window_procedure(message);
}

bool set_timer(WindowHandle window, std::uintptr_t id, std::uint32_t period_ms) {
  auto& s = shell();
  std::lock_guard lock(s.mutex);
  if (sim::enter(s, "SetTimer", {{"window", window}, {"id", id}, {"period_ms", period_ms}})) {
    return false;
  }
  const auto it = s.windows.find(window);
  if (it == s.windows.end()) return false;
  const std::chrono::milliseconds period(period_ms);
  // Setting an existing id replaces that timer and restarts its period from now.
  it->second.timers[id] = sim::SimTimer{period, std::chrono::steady_clock::now() + period};
  // Wakes the waiting pumps so one sleeping without a deadline, or until a later one, picks up the
  // new due time.
  s.posted.notify_all();
  return true;
}

// False on an injected failure, an unknown window or an unknown id.
bool kill_timer(WindowHandle window, std::uintptr_t id) {
  auto& s = shell();
  std::lock_guard lock(s.mutex);
  if (sim::enter(s, "KillTimer", {{"window", window}, {"id", id}})) return false;
  const auto it = s.windows.find(window);
  return it != s.windows.end() && it->second.timers.erase(id) == 1;
}

[[nodiscard]] std::expected<IconHandle, OsError> create_icon_from_png(
    std::span<const std::uint8_t> png) {
  auto& s = shell();
  std::lock_guard lock(s.mutex);
  if (const auto failed = sim::enter(s, "CreateIconFromResourceEx", {{"bytes", png.size()}})) {
    return std::unexpected(OsError{*failed});
  }
  static constexpr std::uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // Only the eight-byte signature is checked; the rest of the data is neither parsed nor kept.
  if (png.size() < sizeof kPngSignature || std::memcmp(png.data(), kPngSignature, 8) != 0) {
    return std::unexpected(OsError{13});  // ERROR_INVALID_DATA
  }
  const IconHandle icon = s.new_handle();
  s.icons.insert(icon);
  return icon;
}

bool destroy_icon(IconHandle icon) {
  auto& s = shell();
  std::lock_guard lock(s.mutex);
  if (sim::enter(s, "DestroyIcon", {{"icon", icon}})) return false;
  return s.icons.erase(icon) == 1;
}

bool shell_notify_icon(std::uint32_t message, const NotifyIconData& data) {
  auto& s = shell();
  std::lock_guard lock(s.mutex);
  const std::string_view name = sim::nim_name(message);
  nlohmann::json call = {{"message", name},        {"window", data.window},
                         {"id", data.id},          {"flags", data.flags},
                         {"icon", data.icon != 0}, {"callback_message", data.callback_message}};
  // The tip is recorded only when kNifTip is set, and the info fields only with kNifInfo.
  if ((data.flags & kNifTip) != 0) call["tip"] = sim::narrow(data.tip);
  if ((data.flags & kNifInfo) != 0) {
    call["info"] = sim::narrow(data.info);
    call["info_title"] = sim::narrow(data.info_title);
    call["info_flags"] = data.info_flags;
  }
  if (message == kNimSetVersion) call["version"] = data.version;
  // The failure is looked up under "Shell_NotifyIconW." plus the message name, while the recorded
  // name stays "Shell_NotifyIconW".
  if (sim::enter(s, "Shell_NotifyIconW." + std::string(name), std::move(call))) return false;
  switch (message) {
    case kNimAdd:
      // Icons are keyed by id alone, so adding an id already present fails even from another
      // window; the window must exist.
      if (!s.windows.contains(data.window) || !s.notify_icons.insert(data.id).second) return false;
      // Only the first successful add since reset_shell starts the click clock; later adds, even
      // after a delete, keep the first time and target. For id 1, a click carries wParam 0 and
      // lParam kNinSelect | 0x10000.
      if (!s.icon_added_at) {
        s.icon_added_at = std::chrono::steady_clock::now();
        // A left click as a version-4 icon reports it: the event and the icon id in lParam.
        s.icon_click = WindowMessage{data.window, data.callback_message, 0,
                                     static_cast<std::intptr_t>(kNinSelect | (data.id << 16))};
      }
      return true;
    case kNimDelete:
      return s.notify_icons.erase(data.id) == 1;
    default:
      // Any other message, NIM_MODIFY included, succeeds only when the id is in the area, and
      // changes nothing.
      return s.notify_icons.contains(data.id);
  }
}

[[nodiscard]] std::expected<MenuHandle, OsError> create_popup_menu() {
  auto& s = shell();
  std::lock_guard lock(s.mutex);
  if (const auto failed = sim::enter(s, "CreatePopupMenu", {}))
    return std::unexpected(OsError{*failed});
  const MenuHandle menu = s.new_handle();
  s.menus[menu] = {};
  return menu;
}

[[nodiscard]] std::expected<void, OsError> append_menu(MenuHandle menu, std::uint32_t flags,
                                                       std::uintptr_t id,
                                                       const std::u16string& text) {
  auto& s = shell();
  std::lock_guard lock(s.mutex);
  nlohmann::json item = {{"menu", menu}, {"flags", flags}, {"id", id}};
  // Separators carry no text, so neither their record nor their stored item has one.
  if ((flags & kMfSeparator) == 0) item["text"] = sim::narrow(text);
  if (const auto failed = sim::enter(s, "AppendMenuW", item))
    return std::unexpected(OsError{*failed});
  const auto it = s.menus.find(menu);
  if (it == s.menus.end()) return std::unexpected(OsError{sim::kErrorInvalidMenuHandle});
  // The stored item lacks the "call" and "failed" keys, since enter received its own copy.
  it->second.push_back(std::move(item));
  return {};
}

bool modify_menu(MenuHandle menu, std::uint32_t id, std::uint32_t flags,
                 const std::u16string& text) {
  auto& s = shell();
  std::lock_guard lock(s.mutex);
  const nlohmann::json call = {
      {"menu", menu}, {"id", id}, {"flags", flags}, {"text", sim::narrow(text)}};
  if (sim::enter(s, "ModifyMenuW", call)) return false;
  // Stored items are not changed; success means only that the menu exists.
  return s.menus.contains(menu);
}

bool destroy_menu(MenuHandle menu) {
  auto& s = shell();
  std::lock_guard lock(s.mutex);
  if (sim::enter(s, "DestroyMenu", {{"menu", menu}})) return false;
  return s.menus.erase(menu) == 1;
}

[[nodiscard]] std::expected<CursorPosition, OsError> cursor_position() {
  auto& s = shell();
  std::lock_guard lock(s.mutex);
  if (const auto failed = sim::enter(s, "GetCursorPos", {}))
    return std::unexpected(OsError{*failed});
  // A fixed position unless a failure is injected.
  return CursorPosition{640, 480};
}

std::uint32_t track_popup_menu(MenuHandle menu, std::uint32_t flags, CursorPosition at,
                               WindowHandle owner) {
  auto& s = shell();
  std::function<std::uint32_t(MenuHandle)> hook;
  std::optional<std::uint32_t> choice;
  {
    std::lock_guard lock(s.mutex);
    const nlohmann::json call = {
        {"menu", menu}, {"flags", flags}, {"x", at.x}, {"y", at.y}, {"owner", owner}};
    if (sim::enter(s, "TrackPopupMenu", call)) return 0;
    // The hook is copied under the lock so it can run after release; while a hook is set,
    // menu_choices are left untouched.
    hook = s.menu_hook;
    if (!hook && !s.menu_choices.empty()) {
      choice = s.menu_choices.front();
      s.menu_choices.pop_front();
    }
  }
  // The hook runs without the lock, as the modal loop dispatches messages meanwhile.
  if (hook) return hook(menu);
  // Without a hook, the next scripted choice, or 0 when none remain.
  return choice.value_or(0);
}

[[nodiscard]] std::expected<GlobalMemory, OsError> global_alloc_moveable(std::size_t bytes) {
  auto& s = shell();
  std::lock_guard lock(s.mutex);
  if (const auto failed = sim::enter(s, "GlobalAlloc", {{"bytes", bytes}})) {
    return std::unexpected(OsError{*failed});
  }
  const GlobalMemory memory = s.new_handle();
  // Zero-filled, so text written without its terminator still ends at a NUL when the block is
  // larger than the text.
  s.memory[memory].bytes.assign(bytes, 0);
  return memory;
}

void* global_lock(GlobalMemory memory) {
  auto& s = shell();
  std::lock_guard lock(s.mutex);
  if (sim::enter(s, "GlobalLock", {{"memory", memory}})) return nullptr;
  const auto it = s.memory.find(memory);
  // Points into the block's vector, valid until global_free or set_clipboard_data removes the
  // block; no lock count is kept.
  return it == s.memory.end() ? nullptr : it->second.bytes.data();
}

// Recorded, and returns false whether or not a failure was injected.
bool global_unlock(GlobalMemory memory) {
  auto& s = shell();
  std::lock_guard lock(s.mutex);
  (void)sim::enter(s, "GlobalUnlock", {{"memory", memory}});
  return false;  // the lock count dropped to zero
}

bool global_free(GlobalMemory memory) {
  auto& s = shell();
  std::lock_guard lock(s.mutex);
  if (sim::enter(s, "GlobalFree", {{"memory", memory}})) return false;
  // False for an unknown handle, including one whose block set_clipboard_data already took.
  return s.memory.erase(memory) == 1;
}

[[nodiscard]] std::expected<void, OsError> open_clipboard(WindowHandle owner) {
  auto& s = shell();
  std::lock_guard lock(s.mutex);
  if (const auto failed = sim::enter(s, "OpenClipboard", {{"owner", owner}})) {
    return std::unexpected(OsError{*failed});
  }
  // A second open fails with kErrorAccessDenied, even for the same owner, until close_clipboard.
  if (s.clipboard_owner) return std::unexpected(OsError{kErrorAccessDenied});
  s.clipboard_owner = owner;
  return {};
}

[[nodiscard]] std::expected<void, OsError> empty_clipboard() {
  auto& s = shell();
  std::lock_guard lock(s.mutex);
  if (const auto failed = sim::enter(s, "EmptyClipboard", {}))
    return std::unexpected(OsError{*failed});
  // Checks the injected failure, then that the clipboard is open; only the text is cleared and the
  // owner stays.
  if (!s.clipboard_owner) return std::unexpected(OsError{sim::kErrorClipboardNotOpen});
  s.clipboard.reset();
  return {};
}

[[nodiscard]] std::expected<void, OsError> set_clipboard_data(std::uint32_t format,
                                                              GlobalMemory memory) {
  auto& s = shell();
  std::lock_guard lock(s.mutex);
  // The block is read before enter so the record includes its text even when the call then fails.
  const auto it = s.memory.find(memory);
  std::u16string text;
  if (it != s.memory.end()) {
    // Bytes / 2 UTF-16 units, any odd trailing byte dropped: 10 bytes holding "hi" and a NUL give
    // 5 units, cut to "hi" at the NUL.
    text.resize(it->second.bytes.size() / 2);
    std::memcpy(text.data(), it->second.bytes.data(), text.size() * 2);
    if (const auto nul = text.find(u'\0'); nul != std::u16string::npos) text.resize(nul);
  }
  if (const auto failed =
          sim::enter(s, "SetClipboardData",
                     {{"format", format}, {"memory", memory}, {"text", sim::narrow(text)}})) {
    return std::unexpected(OsError{*failed});
  }
  // Checks run in order: injected failure, clipboard not open, unknown block; format is recorded
  // but not checked.
  if (!s.clipboard_owner) return std::unexpected(OsError{sim::kErrorClipboardNotOpen});
  if (it == s.memory.end()) return std::unexpected(OsError{6});  // ERROR_INVALID_HANDLE
  // Replaces any earlier text; the erase below lowers live_global_memory, and a later global_free
  // of this handle returns false.
  s.clipboard = std::move(text);
  s.memory.erase(it);  // the clipboard owns it now
  return {};
}

bool close_clipboard() {
  auto& s = shell();
  std::lock_guard lock(s.mutex);
  if (sim::enter(s, "CloseClipboard", {})) return false;
  // Returns whether it was open; an injected failure leaves it open.
  const bool was_open = s.clipboard_owner.has_value();
  s.clipboard_owner.reset();
  return was_open;
}

[[nodiscard]] std::expected<std::u16string, HResult> known_folder_downloads() {
  auto& s = shell();
  std::lock_guard lock(s.mutex);
  if (const auto failed = sim::enter(s, "SHGetKnownFolderPath", {{"folder", "Downloads"}})) {
    return std::unexpected(HResult{*failed});
  }
  // Without a path the lookup fails with downloads_error, which is kEFail unless the machine gives
  // another code.
  if (!s.downloads) return std::unexpected(HResult{s.downloads_error});
  return *s.downloads;
}

LocalTime local_time() {
  auto& s = shell();
  std::lock_guard lock(s.mutex);
  (void)sim::enter(s, "GetLocalTime", {});
  // Recorded but never fails; a fixed time wins over the clock.
  if (s.local_time) return *s.local_time;
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::localtime_r(&now, &parts);
  // std::tm counts years from 1900 and months from 0, hence the offsets.
  return LocalTime{static_cast<std::uint16_t>(parts.tm_year + 1900),
                   static_cast<std::uint16_t>(parts.tm_mon + 1),
                   static_cast<std::uint16_t>(parts.tm_mday),
                   static_cast<std::uint16_t>(parts.tm_hour),
                   static_cast<std::uint16_t>(parts.tm_min),
                   static_cast<std::uint16_t>(parts.tm_sec)};
}

[[nodiscard]] std::expected<void, OsError> start_detached_process(
    const std::u16string& command_line) {
  auto& s = shell();
  std::lock_guard lock(s.mutex);
  if (const auto failed =
          sim::enter(s, "CreateProcessW", {{"command_line", sim::narrow(command_line)}})) {
    return std::unexpected(OsError{*failed});
  }
  // Nothing is started; the command line appears only in the record.
  return {};
}

}  // namespace zarn::platform
