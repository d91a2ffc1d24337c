#pragma once

// The device and render-session inventory: which endpoints are active and which are the
// defaults, which processes play audio on which render endpoint, and which session is the
// softphone's. The self-contained calls join the multithreaded apartment themselves and
// leave the thread as they found it; the lower-level ones (and those of
// audio/capture/device.hpp) expect the calling thread to have done so. Nothing is cached:
// every call asks the platform anew. Blocking: run off the session loop.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/capture/render_sessions.hpp"
#include "core/error.hpp"
#include "platform/api/core_audio.hpp"

namespace zarn::audio {

// One active endpoint.
struct AudioEndpoint {
  std::string id;    // empty when the platform's id is not valid UTF-16
  std::string name;  // empty when it cannot be read
  bool is_default_comms = false;
  bool is_default_console = false;
  bool operator==(const AudioEndpoint&) const = default;
};

// An active endpoint with its device, as `list_active_endpoints` finds it.
struct ActiveEndpoint {
  std::string id;
  std::string name;
  platform::AudioDevice device;
};

// --- Lower level (COM already joined) ---------------------------------------------------

// The default endpoint's id for a flow and role: none when there is no default (not
// found); other failures under "GetDefaultAudioEndpoint", the id's under "IMMDevice::GetId".
[[nodiscard]] core::Result<std::optional<std::string>> default_endpoint_id(
    const platform::DeviceEnumerator& enumerator, platform::DataFlow flow,
    platform::DeviceRole role);

// The active endpoints of a flow in enumeration order; the first failure fails the list.
[[nodiscard]] core::Result<std::vector<ActiveEndpoint>> list_active_endpoints(
    const platform::DeviceEnumerator& enumerator, platform::DataFlow flow);

// The full image path of a process; none for pid 0 or when it cannot be read. Invalid
// UTF-16 becomes U+FFFD.
std::optional<std::string> process_image_path(std::uint32_t pid);

// --- Self-contained calls ---------------------------------------------------------------

[[nodiscard]] core::Result<std::vector<AudioEndpoint>> list_capture_endpoints();
[[nodiscard]] core::Result<std::vector<AudioEndpoint>> list_render_endpoints();

// The render flow's console and communications default ids.
struct RenderDefaultIds {
  std::optional<std::string> console;
  std::optional<std::string> communications;
};
[[nodiscard]] core::Result<RenderDefaultIds> render_default_ids();

// The sessions of every active render endpoint, active ones first. An endpoint whose
// sessions cannot be listed is logged ("session enumeration failed") and skipped.
[[nodiscard]] core::Result<std::vector<RenderSession>> list_render_sessions();
// The ids of the render endpoints carrying an active session, ascending, each once.
[[nodiscard]] core::Result<std::vector<std::string>> list_active_render_sessions();
// The softphone's session (the first match of `names`); none on any failure, after a
// WARN "render session enumeration failed".
std::optional<RenderSession> find_softphone_session(std::span<const std::string_view> names);

}  // namespace zarn::audio
