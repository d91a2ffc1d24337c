#pragma once

// Test hooks of the device inventory: with ZARN_TAVREL_FAKE_MIC_WAV set, a listing of the
// devices (the page's "tavrel.list_devices" job and the diagnostics report) can be held
// back, so that tests can reach the states a slow driver causes.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>

#include "core/os_string.hpp"

namespace zarn::audio {

// The hooks are live only while this variable is set, to any value.
inline constexpr std::string_view kFakeMicWavVariable = "ZARN_TAVREL_FAKE_MIC_WAV";
// The job waits while the path this names exists.
inline constexpr std::string_view kFakeInventoryBlockVariable = "ZARN_TAVREL_FAKE_INVENTORY_BLOCK";
// Then it sleeps this many milliseconds, up to kMaxFakeInventoryDelay.
inline constexpr std::string_view kFakeInventoryMsVariable = "ZARN_TAVREL_FAKE_INVENTORY_MS";
// Keeps the hook's delay within the job's 10 s deadline, so a test can still see the job
// end on its own.
inline constexpr std::chrono::milliseconds kMaxFakeInventoryDelay{5000};
// How often the blocking hook looks for its path.
inline constexpr std::chrono::milliseconds kFakeInventoryBlockPoll{10};

// What the test hooks ask of one inventory run.
struct FakeHooks {
  std::optional<std::filesystem::path> block_while_exists;
  std::chrono::milliseconds delay{0};

  bool operator==(const FakeHooks&) const = default;
};

// The hooks the three variables' values ask for: none unless the first is set. The
// delay is an unsigned decimal number with an optional leading "+", at most
// kMaxFakeInventoryDelay (so also a number too long for 64 bits); anything else is no
// delay.
FakeHooks fake_hooks_from(const std::optional<core::OsString>& mic_wav,
                          const std::optional<core::OsString>& block,
                          const std::optional<core::OsString>& delay_ms);

// Waits as the hooks ask: while the path exists, checking every kFakeInventoryBlockPoll,
// then for the delay. An abort ends either wait at once.
void run_fake_hooks(const FakeHooks& hooks, std::stop_token stop);

// Reads the hooks from the environment and waits as they ask.
void read_fake_hooks(std::stop_token stop);

}  // namespace zarn::audio
