/*
 * Turns the three test variables' values into a FakeHooks and waits as it asks: polling while the
 * blocking path exists, then sleeping the delay. Both waits use one stoppable sleep, so a stop
 * ends the wait under way and skips what follows.
 */
#include "audio/capture/inventory_hooks.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

#include "core/text.hpp"
#include "platform/api/env.hpp"
#include "platform/api/file.hpp"

namespace zarn::audio {
namespace {

std::chrono::milliseconds fake_delay(const std::optional<core::OsString>& delay_ms) {
  // No value, or one without UTF-8 text, is no delay.
  if (!delay_ms || !delay_ms->utf8) return std::chrono::milliseconds(0);
  const auto parsed = core::parse_decimal_or_fault<std::uint64_t>(*delay_ms->utf8);
  if (!parsed) {
    // Still a plain decimal number, only longer than 64 bits: past the cap anyway.
    if (parsed.error() == core::DecimalFault::TooLarge) return kMaxFakeInventoryDelay;
    return std::chrono::milliseconds(0);
  }
  const auto cap = static_cast<std::uint64_t>(kMaxFakeInventoryDelay.count());
  // For example "+15000" parses to 15000 and is cut to 5000.
  return std::chrono::milliseconds(std::min(*parsed, cap));
}

// Sleeps for `duration` or until `stop` is requested; false when stopped.
bool sleep_unless_stopped(std::stop_token stop, std::chrono::milliseconds duration) {
  // Nothing notifies this local condition variable; only the stop token wakes it early.
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // The always-false predicate makes wait_for return false on timeout and on a stop alike, so
  // stop_requested tells the two apart.
  return !wake.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

FakeHooks fake_hooks_from(const std::optional<core::OsString>& mic_wav,
                          const std::optional<core::OsString>& block,
                          const std::optional<core::OsString>& delay_ms) {
  // Without the fake microphone variable the other two are ignored.
  if (!mic_wav) return FakeHooks{};
  FakeHooks hooks;
  if (block) hooks.block_while_exists = block->path;
  hooks.delay = fake_delay(delay_ms);
  return hooks;
}

void run_fake_hooks(const FakeHooks& hooks, std::stop_token stop) {
  if (hooks.block_while_exists) {
    while (platform::path_exists(*hooks.block_while_exists)) {
      if (!sleep_unless_stopped(stop, kFakeInventoryBlockPoll)) return;
    }
  }
  if (hooks.delay.count() > 0) sleep_unless_stopped(stop, hooks.delay);
}

void read_fake_hooks(std::stop_token stop) {
  run_fake_hooks(fake_hooks_from(platform::env_var(kFakeMicWavVariable),
                                 platform::env_var(kFakeInventoryBlockVariable),
                                 platform::env_var(kFakeInventoryMsVariable)),
                 std::move(stop));
}

}  // namespace zarn::audio
