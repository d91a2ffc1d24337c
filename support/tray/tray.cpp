/*
 * Runs the tray icon on its own thread: start_tray spawns it and waits on a one-slot queue for
 * ready or an error, while the thread starts a detached support worker, registers a window class,
 * creates the icon and tool window, then pumps messages. The window and worker talk through the
 * action and result queues; TrayControl carries the window handle and the closing flag. stop_tray
 * asks the window to close, polls a shared finished flag, and joins only a finished thread.
 */
#include "support/tray/tray.hpp"

#include <optional>
#include <string>
#include <system_error>

#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/api/random.hpp"
#include "platform/api/thread.hpp"
#include "platform/api/tray_shell.hpp"
#include "runtime/clock.hpp"
#include "support/tray/tray_actions.hpp"
#include "support/tray/tray_icon.hpp"

namespace zarn::host {
namespace {

// What the tray thread tells start_tray: ready, or the error that ended it.
struct TrayReady {
  std::optional<std::string> error;
};
using ReadySender = runtime::QueueSender<TrayReady>;

// How often stop_tray looks whether the tray thread has ended: a small part of
// kTrayStopWait, so the exit waits at most 5 ms past the thread's end.
constexpr auto kStopPoll = std::chrono::milliseconds(5);

// Undoes, at the end of the tray thread, what run_tray_window set up.
struct ClassRegistration {
  std::u16string name;
  platform::ModuleHandle module;
  // Runs when run_tray_window returns, after the window declared later is destroyed, since locals
  // go in reverse order.
  ~ClassRegistration() { (void)platform::unregister_window_class(name, module); }
};

struct IconOwner {
  platform::IconHandle icon;
  // Cleared once the window takes the icon, so it is destroyed here only on early failures.
  bool owned = true;
  ~IconOwner() {
    if (owned) (void)platform::destroy_icon(icon);
  }
};

// The system's error of a failed call. Some calls fail without setting one (Wine without
// a display creates no window and leaves the code 0): that is said, not "Success.".
[[nodiscard]] core::Error system_error(platform::OsError error, std::string_view call) {
  if (error.code == 0) return core::Error(std::string(call) + " failed without an error code");
  return platform::to_error(error);
}

[[nodiscard]] core::Result<void> start_support_worker(TrayActionReceiver actions,
                                                      TrayResultSender results,
                                                      TrayActionRunner run) {
  try {
    // Detached: the worker ends on its own when its action queue closes or its result queue is
    // closed.
    std::thread([actions = std::move(actions), results = std::move(results),
                 run = std::move(run)]() mutable {
      platform::set_current_thread_name(kSupportThreadName);
      tray_action_worker(std::move(actions), std::move(results), run);
    }).detach();
  } catch (const std::system_error& e) {
    return core::fail(e.what());
  }
  return {};
}

// Runs the message pump until WM_QUIT or a failure of GetMessageW.
[[nodiscard]] core::Result<void> pump(TrayWindow& window, const TrayControl& control) {
  platform::WindowMessage message;
  for (;;) {
    // As with GetMessageW: -1 on failure, 0 on WM_QUIT, nonzero otherwise.
    const int got = platform::get_message(message);
    if (got == -1) {
      window.destroy();
      return core::fail("Tray message pump failed");
    }
    if (got == 0) break;
    platform::translate_message(message);
    platform::dispatch_message(message);
  }
  window.destroy();
  // WM_QUIT is expected only after stop_tray set closing or the quit flag is set; any other quit
  // is reported as a failure.
  if (control.closing.load() || tray_quit_flag().load()) return {};
  return core::fail("Tray pump ended unexpectedly");
}

[[nodiscard]] core::Result<void> run_tray_window(ReadySender& ready, TrayStatusReader status,
                                                 const std::shared_ptr<TrayControl>& control,
                                                 TrayActionRunner run) {
  auto [action_sender, action_receiver] =
      runtime::BoundedQueue<TrayAction>::make(kTrayActionQueueCapacity);
  auto [result_sender, result_receiver] =
      runtime::BoundedQueue<TrayActionResult>::make(kTrayResultQueueCapacity);
  // The worker starts first; if it cannot, no window is made and the error is returned.
  if (auto started = start_support_worker(std::move(action_receiver), std::move(result_sender),
                                          std::move(run));
      !started) {
    return started;
  }

  auto module = platform::module_handle();
  if (!module) return std::unexpected(system_error(module.error(), "GetModuleHandleW"));
  // A random suffix gives each run its own class name, so two registrations never share one.
  const std::u16string class_name =
      core::utf8_to_utf16("ZarnTavrelTray-" + platform::random_uuid().to_string());
  if (!platform::register_window_class(class_name, *module)) {
    return core::fail("Could not register tray window");
  }
  const ClassRegistration registration{class_name, *module};

  auto icon = platform::create_icon_from_png(tray_icon_png());
  if (!icon) return std::unexpected(system_error(icon.error(), "CreateIconFromResourceEx"));
  IconOwner icon_owner{*icon};

  // The shell broadcasts this message when the taskbar is recreated; its id goes to the window.
  const std::uint32_t taskbar_created =
      platform::register_window_message(core::utf8_to_utf16("TaskbarCreated"));
  TrayWindow window(TrayWindow::Parts{std::move(action_sender), std::move(result_receiver), control,
                                      std::move(status), *icon, taskbar_created});
  auto hwnd = platform::create_window(class_name, core::utf8_to_utf16(kTrayTitle),
                                      platform::kWsExToolWindow, *module);
  if (!hwnd) return std::unexpected(system_error(hwnd.error(), "CreateWindowExW"));
  window.attach(*hwnd);
  platform::set_window_handler(*hwnd, &window);
  icon_owner.owned = false;  // the window's teardown releases it from here on

  // From here each failure destroys the window before returning, as the pump does.
  if (core::Result<void> added = window.add_icon(); !added) {
    window.destroy();
    return added;
  }
  if (!platform::set_timer(*hwnd, kTrayTimerId, kTrayTimerPeriodMs)) {
    window.destroy();
    return core::fail("Could not start tray timer");
  }
  // Stored only once the window is fully set up, so stop_tray posts WM_CLOSE only to a running
  // window.
  control->hwnd.store(*hwnd);
  (void)ready.try_send(TrayReady{});  // a host that stopped waiting changes nothing here
  return pump(window, *control);
}

void tray_thread_main(ReadySender ready, TrayStatusReader status,
                      std::shared_ptr<TrayControl> control, TrayActionRunner run,
                      std::shared_ptr<std::atomic<bool>> finished) {
  platform::set_current_thread_name(kTrayThreadName);
  if (core::Result<void> ran = run_tray_window(ready, std::move(status), control, std::move(run));
      !ran) {
    (void)ready.try_send(TrayReady{ran.error().message()});
    ZARN_ERROR(kTrayWindowLogTarget, "tray thread failed; daemon continues without a tray icon",
               display("error", ran.error().message()));
  }
  // Set last, so stop_tray joins only a thread with nothing left but to return.
  finished->store(true);
}

}  // namespace

// This also runs when start_tray fails after the thread started, leaving that thread to end alone.
TrayHandle::~TrayHandle() {
  // A handle dropped without stop_tray leaves its thread running on its own.
  if (thread_.joinable()) thread_.detach();
}

core::Result<TrayHandle> start_tray(TrayStatusReader status) {
  return start_tray(std::move(status), [](TrayAction action) { return run_tray_action(action); });
}

core::Result<TrayHandle> start_tray(TrayStatusReader status, TrayActionRunner run) {
  TrayHandle handle;
  handle.control_ = std::make_shared<TrayControl>();
  handle.finished_ = std::make_shared<std::atomic<bool>>(false);
  auto [ready_sender, ready_receiver] = runtime::BoundedQueue<TrayReady>::make(1);
  try {
    handle.thread_ = std::thread(tray_thread_main, std::move(ready_sender), std::move(status),
                                 handle.control_, std::move(run), handle.finished_);
  } catch (const std::system_error& e) {
    return core::fail(e.what());
  }
  runtime::RecvResult<TrayReady> ready =
      ready_receiver.recv_until(runtime::SteadyClock::now() + kTrayReadyTimeout);
  // On timeout the local handle is dropped and its thread detached; a late ready message finds no
  // reader.
  if (!ready.item) return core::fail("tray startup timed out");
  if (ready.item->error) return core::fail(*ready.item->error);
  return handle;
}

void stop_tray(TrayHandle handle) {
  if (!handle.control_) return;
  // closing is set before WM_CLOSE is posted, so the pump treats the resulting WM_QUIT as
  // expected.
  handle.control_->closing.store(true);
  if (const platform::WindowHandle hwnd = handle.control_->hwnd.load(); hwnd != 0) {
    (void)platform::post_message(platform::WindowMessage{hwnd, platform::kWmClose, 0, 0});
  }
  if (!handle.thread_.joinable()) return;
  const auto until = runtime::SteadyClock::now() + kTrayStopWait;
  // Polls every kStopPoll until the thread finishes or kTrayStopWait passes; a thread still
  // running then is detached so exit does not hang.
  while (!handle.finished_->load() && runtime::SteadyClock::now() < until) {
    std::this_thread::sleep_for(kStopPoll);
  }
  if (handle.finished_->load()) {
    handle.thread_.join();
  } else {
    handle.thread_.detach();
  }
}

}  // namespace zarn::host
