#pragma once

// The report's "inventory" section: the audio endpoints and sessions a capture would
// use, the softphone's session, the build and whether per-process loopback works.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "audio/capture/inventory.hpp"
#include "core/error.hpp"

namespace zarn::host::diagnose {

// What the section is made of, as the audio library reported it.
struct AudioInventory {
  core::Result<std::vector<audio::AudioEndpoint>> capture_endpoints;
  core::Result<std::vector<audio::RenderSession>> render_sessions;
  std::optional<std::uint32_t> windows_build;
  bool process_loopback_supported = false;
};

// The five members; a list that could not be made is {"error": its outermost message}.
nlohmann::json audio_section_from(const AudioInventory& inventory);

// Lists the endpoints and sessions, reads the build and probes process loopback (up to
// 2 s). Blocking; never fails.
nlohmann::json report_audio_inventory();

}  // namespace zarn::host::diagnose
