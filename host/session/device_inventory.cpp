/*
 * Collects the device inventory for the page and runs the test-only delays before it.
 * `fake_hooks_from` reads three optional environment values into `FakeHooks`. Hooks are active
 * only when the fake microphone variable is set. `run_fake_hooks` then waits while a block file
 * exists and sleeps the parsed delay, stopping early on a stop request. `device_inventory_job`
 * runs those waits and, unless stopped, lists capture endpoints and render sessions, where a
 * failed listing becomes an empty list.
 */
#include "host/session/device_inventory.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "host/session/session.hpp"
#include "platform/api/env.hpp"
#include "platform/api/file.hpp"

namespace zarn::host {
namespace {

std::chrono::milliseconds fake_delay(const std::optional<core::OsString>& delay_ms) {
  // An unset or non-UTF-8 value means no delay.
  if (!delay_ms || !delay_ms->utf8) return std::chrono::milliseconds(0);
  const auto parsed = core::parse_decimal_or_fault<std::uint64_t>(*delay_ms->utf8);
  if (!parsed) {
    // Still a plain decimal number, only longer than 64 bits: past the cap anyway.
    if (parsed.error() == core::DecimalFault::TooLarge) return kMaxFakeInventoryDelay;
    // Any other parse fault, such as a non-digit character, also means no delay.
    return std::chrono::milliseconds(0);
  }
  const auto cap = static_cast<std::uint64_t>(kMaxFakeInventoryDelay.count());
  // The delay is capped at `kMaxFakeInventoryDelay`; a value of cap+1 ms sleeps only the cap.
  return std::chrono::milliseconds(std::min(*parsed, cap));
}

// Sleeps for `duration` or until `stop` is requested; false when stopped.
bool sleep_unless_stopped(std::stop_token stop, std::chrono::milliseconds duration) {
  // The mutex and condition variable are local, so nothing but the stop token can wake the wait
  // early.
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // The predicate is always false, so `wait_for` returns false both on timeout and on a stop. The
  // stop check tells the two apart.
  return !wake.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

std::vector<CaptureDevice> capture_devices(CaptureServices& sources) {
  core::Result<std::vector<CaptureEndpointInfo>> endpoints = sources.list_capture_endpoints();
  if (!endpoints) {
    ZARN_WARN(kSessionLogTarget, "capture device enumeration failed",
              display("error", endpoints.error()));
    // A failed enumeration is logged and yields an empty device list instead of failing the
    // inventory.
    return {};
  }
  std::vector<CaptureDevice> devices;
  devices.reserve(endpoints->size());
  for (CaptureEndpointInfo& endpoint : *endpoints) {
    // The console role's default is not the page's business.
    devices.push_back(
        CaptureDevice{std::move(endpoint.id), std::move(endpoint.name), endpoint.is_default_comms});
  }
  return devices;
}

std::vector<RenderSession> render_sessions(CaptureServices& sources) {
  core::Result<std::vector<RenderSessionInfo>> sessions = sources.list_render_sessions();
  if (!sessions) {
    ZARN_WARN(kSessionLogTarget, "render session enumeration failed",
              display("error", sessions.error()));
    // Likewise, a failed session listing leaves the inventory's render sessions empty.
    return {};
  }
  std::vector<RenderSession> listed;
  listed.reserve(sessions->size());
  for (RenderSessionInfo& session : *sessions) {
    listed.push_back(RenderSession{session.pid, std::move(session.image_path),
                                   std::move(session.endpoint_id),
                                   std::move(session.endpoint_name)});
  }
  return listed;
}

}  // namespace

FakeHooks fake_hooks_from(const std::optional<core::OsString>& mic_wav,
                          const std::optional<core::OsString>& block,
                          const std::optional<core::OsString>& delay_ms) {
  // Without the fake microphone variable, the block file and delay are ignored entirely.
  if (!mic_wav) return FakeHooks{};
  FakeHooks hooks;
  if (block) hooks.block_while_exists = block->path;
  hooks.delay = fake_delay(delay_ms);
  return hooks;
}

void run_fake_hooks(const FakeHooks& hooks, std::stop_token stop) {
  if (hooks.block_while_exists) {
    // Polls every `kFakeInventoryBlockPoll` while the file exists; a stop returns before the delay
    // is slept.
    while (platform::path_exists(*hooks.block_while_exists)) {
      if (!sleep_unless_stopped(stop, kFakeInventoryBlockPoll)) return;
    }
  }
  // The delay runs after the block file has gone, so the two waits add up.
  if (hooks.delay.count() > 0) sleep_unless_stopped(stop, hooks.delay);
}

void read_fake_hooks(std::stop_token stop) {
  run_fake_hooks(fake_hooks_from(platform::env_var(kFakeMicWavVariable),
                                 platform::env_var(kFakeInventoryBlockVariable),
                                 platform::env_var(kFakeInventoryMsVariable)),
                 std::move(stop));
}

Inventory device_inventory(CaptureServices& sources) {
  Inventory inventory;
  inventory.capture = capture_devices(sources);
  inventory.render_sessions = render_sessions(sources);
  return inventory;
}

Inventory device_inventory_job(CaptureServices& sources, std::stop_token stop) {
  ZARN_INFO(kSessionLogTarget, "device inventory job started");
  read_fake_hooks(stop);
  // A stop during the hooks gives an empty inventory without querying the capture services.
  if (stop.stop_requested()) return Inventory{};
  return device_inventory(sources);
}

}  // namespace zarn::host
