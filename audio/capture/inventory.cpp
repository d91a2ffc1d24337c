/*
 * Lists capture and render endpoints with their default-role flags, and the render sessions of
 * processes; each public entry joins COM through its own ComScope for the duration of the call.
 * Sessions are gathered endpoint by endpoint into CollectedSession records, then reduced by
 * helpers to plain records, active endpoint ids or a softphone match. Endpoint listing fails as a
 * whole on any error, while session gathering skips unreadable sessions and logs endpoints whose
 * sessions cannot be listed.
 */
#include "audio/capture/inventory.hpp"

#include <utility>

#include "audio/capture/com_scope.hpp"
#include "audio/capture/device.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/api/audio_sessions.hpp"
#include "platform/api/process_loopback.hpp"

namespace zarn::audio {
namespace {

constexpr auto kSessionsTarget = "tavrel_audio::windows::sessions";

// Any state value other than active or expired, including unknown ones, counts as inactive.
SessionState session_state(std::uint32_t raw) {
  switch (raw) {
    case platform::kAudioSessionStateActive:
      return SessionState::Active;
    case platform::kAudioSessionStateExpired:
      return SessionState::Expired;
    default:
      return SessionState::Inactive;
  }
}

// The endpoints of `flow` with their default flags. COM is joined by the caller.
[[nodiscard]] core::Result<std::vector<AudioEndpoint>> endpoints_of(platform::DataFlow flow) {
  auto enumerator = create_device_enumerator();
  if (!enumerator) return std::unexpected(std::move(enumerator.error()));
  // Either default may be absent (nullopt), which is not an error.
  auto comms = default_endpoint_id(*enumerator, flow, platform::DeviceRole::Communications);
  if (!comms) return std::unexpected(std::move(comms.error()));
  auto console = default_endpoint_id(*enumerator, flow, platform::DeviceRole::Console);
  if (!console) return std::unexpected(std::move(console.error()));
  auto active = list_active_endpoints(*enumerator, flow);
  if (!active) return std::unexpected(std::move(active.error()));

  std::vector<AudioEndpoint> endpoints;
  // The reserve is sized by the list already built, not by a platform count.
  endpoints.reserve(active->size());
  for (auto& endpoint : *active) {
    // Comparing an empty optional to the id gives false, so with no default both flags stay false;
    // one endpoint can carry both defaults.
    const bool is_comms = *comms == endpoint.id;
    const bool is_console = *console == endpoint.id;
    endpoints.push_back(
        AudioEndpoint{std::move(endpoint.id), std::move(endpoint.name), is_comms, is_console});
  }
  return endpoints;
}

[[nodiscard]] core::Result<std::vector<AudioEndpoint>> list_endpoints(platform::DataFlow flow) {
  // The scope lives until the return value is built, so COM is left only after endpoints_of
  // finishes.
  auto apartment = ComScope::enter();
  if (!apartment) return std::unexpected(std::move(apartment.error()));
  return endpoints_of(flow);
}

// One session of an endpoint, when it is to be listed.
std::optional<CollectedSession> collect_session(const platform::SessionEnumerator& sessions,
                                                std::int32_t index,
                                                const ActiveEndpoint& endpoint) {
  auto control = sessions.get_session(index);
  // A failed call and a success with no interface both skip the session silently, as do the checks
  // below.
  if (!control || !control->has_value()) return std::nullopt;
  // The state and process id are both read through the second control interface.
  auto control2 = (*control)->query_control2();
  if (!control2 || !control2->has_value()) return std::nullopt;
  const auto state = (*control2)->get_state();
  if (!state) return std::nullopt;
  const auto pid = (*control2)->get_process_id();
  if (!pid) return std::nullopt;
  const SessionState kept_state = session_state(*state);
  // keep_session decides from the pid and the mapped state; the image path is queried only for
  // kept sessions.
  if (!keep_session(*pid, kept_state)) return std::nullopt;
  // An unreadable image path leaves the path empty instead of dropping the session.
  return CollectedSession{RenderSession{*pid, process_image_path(*pid).value_or(std::string()),
                                        endpoint.id, endpoint.name},
                          kept_state};
}

// The sessions of one endpoint, appended to `out`; an error when they cannot be listed.
[[nodiscard]] core::Result<void> collect_endpoint_sessions(const ActiveEndpoint& endpoint,
                                                           std::vector<CollectedSession>& out) {
  // The session manager is activated on the device kept from list_active_endpoints.
  auto manager = platform::require_interface(platform::activate_session_manager(endpoint.device),
                                             "activate IAudioSessionManager2");
  if (!manager) return std::unexpected(std::move(manager.error()));
  auto sessions =
      platform::require_interface(manager->get_session_enumerator(), "GetSessionEnumerator");
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  // A failed count fails this endpoint; a count of zero or less runs no iterations.
  const auto count = sessions->get_count();
  if (!count) {
    return std::unexpected(
        platform::hresult_error(count.error(), "IAudioSessionEnumerator::GetCount"));
  }
  for (std::int32_t index = 0; index < *count; ++index) {
    // An endpoint that fails adds nothing, since every failing step comes before this loop.
    if (auto session = collect_session(*sessions, index, endpoint)) {
      out.push_back(std::move(*session));
    }
  }
  return {};
}

// Every listed session of every active render endpoint, active ones first. Only the
// endpoint list can fail the whole; an endpoint whose sessions cannot be listed is logged
// and skipped.
[[nodiscard]] core::Result<std::vector<CollectedSession>> collect_render_sessions() {
  // The scope covers the whole gather, including every session manager activation.
  auto apartment = ComScope::enter();
  if (!apartment) return std::unexpected(std::move(apartment.error()));
  auto enumerator = create_device_enumerator();
  if (!enumerator) return std::unexpected(std::move(enumerator.error()));
  auto endpoints = list_active_endpoints(*enumerator, platform::DataFlow::Render);
  if (!endpoints) return std::unexpected(std::move(endpoints.error()));

  std::vector<CollectedSession> collected;
  // Endpoints are processed in list order; a failure here only logs its message and moves on.
  for (const auto& endpoint : *endpoints) {
    auto listed = collect_endpoint_sessions(endpoint, collected);
    if (!listed) {
      ZARN_WARN(kSessionsTarget, "session enumeration failed", display("endpoint", endpoint.id),
                display("error", listed.error().message()));
    }
  }
  // Ordering happens after all endpoints are gathered, across endpoints.
  return order_active_first(std::move(collected));
}

}  // namespace

core::Result<std::optional<std::string>> default_endpoint_id(
    const platform::DeviceEnumerator& enumerator, platform::DataFlow flow,
    platform::DeviceRole role) {
  auto found = enumerator.get_default_audio_endpoint(flow, role);
  // No default endpoint for the role is a normal outcome, not an error; other failures keep their
  // context.
  if (!found && found.error() == platform::kENotFound) return std::nullopt;
  auto device = platform::require_interface(std::move(found), "GetDefaultAudioEndpoint");
  if (!device) return std::unexpected(std::move(device.error()));
  auto id = endpoint_id_text(*device);
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<std::string>(std::move(*id));
}

core::Result<std::vector<ActiveEndpoint>> list_active_endpoints(
    const platform::DeviceEnumerator& enumerator, platform::DataFlow flow) {
  auto collection = platform::require_interface(
      platform::enum_audio_endpoints(enumerator, flow, platform::kDeviceStateActive),
      "EnumAudioEndpoints");
  if (!collection) return std::unexpected(std::move(collection.error()));
  const auto count = collection->get_count();
  if (!count) {
    return std::unexpected(platform::hresult_error(count.error(), "IMMDeviceCollection::GetCount"));
  }
  std::vector<ActiveEndpoint> endpoints;  // not reserved: the count is the platform's word
  for (std::uint32_t index = 0; index < *count; ++index) {
    // Unlike sessions, one unreadable device fails the whole list.
    auto device = platform::require_interface(collection->item(index), "IMMDeviceCollection::Item");
    if (!device) return std::unexpected(std::move(device.error()));
    auto id = endpoint_id_text(*device);
    if (!id) return std::unexpected(std::move(id.error()));
    std::string name = endpoint_friendly_name(*device);
    endpoints.push_back(ActiveEndpoint{std::move(*id), std::move(name), std::move(*device)});
  }
  return endpoints;
}

std::optional<std::string> process_image_path(std::uint32_t pid) {
  // Pid 0 is never queried.
  if (pid == 0) return std::nullopt;
  const auto path = platform::query_full_process_image_name(pid);
  if (!path) return std::nullopt;
  // The conversion here is lossy, unlike the strict platform_text used for ids and names.
  return core::utf16_to_utf8_lossy(*path);
}

core::Result<std::vector<AudioEndpoint>> list_capture_endpoints() {
  return list_endpoints(platform::DataFlow::Capture);
}

core::Result<std::vector<AudioEndpoint>> list_render_endpoints() {
  return list_endpoints(platform::DataFlow::Render);
}

core::Result<RenderDefaultIds> render_default_ids() {
  auto apartment = ComScope::enter();
  if (!apartment) return std::unexpected(std::move(apartment.error()));
  auto enumerator = create_device_enumerator();
  if (!enumerator) return std::unexpected(std::move(enumerator.error()));
  // Console is read before communications; a failure of either fails the call.
  auto console =
      default_endpoint_id(*enumerator, platform::DataFlow::Render, platform::DeviceRole::Console);
  if (!console) return std::unexpected(std::move(console.error()));
  auto comms = default_endpoint_id(*enumerator, platform::DataFlow::Render,
                                   platform::DeviceRole::Communications);
  if (!comms) return std::unexpected(std::move(comms.error()));
  return RenderDefaultIds{std::move(*console), std::move(*comms)};
}

core::Result<std::vector<RenderSession>> list_render_sessions() {
  // Each call gathers the sessions afresh; nothing is cached between list calls.
  auto sessions = collect_render_sessions();
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  // without_state drops the state only after ordering has used it.
  return without_state(*sessions);
}

core::Result<std::vector<std::string>> list_active_render_sessions() {
  auto sessions = collect_render_sessions();
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  return active_endpoint_ids(*sessions);
}

std::optional<RenderSession> find_softphone_session(std::span<const std::string_view> names) {
  auto sessions = collect_render_sessions();
  // A failed gather is logged and reported as no match, so callers cannot tell it from an absent
  // softphone.
  if (!sessions) {
    ZARN_WARN(kSessionsTarget, "render session enumeration failed",
              display("error", sessions.error().message()));
    return std::nullopt;
  }
  const auto records = without_state(*sessions);
  return match_softphone_session(records, names);
}

}  // namespace zarn::audio
