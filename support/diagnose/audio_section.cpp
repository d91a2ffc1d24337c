/*
 * Turns an AudioInventory into the JSON "inventory" section. Each list becomes an array of
 * objects, or an error object when the list could not be made, and the softphone entry is picked
 * out of the render-session list. audio_section_from works only on the values it is given, so
 * tests can build them by hand. report_audio_inventory gathers the live values from the audio
 * library and passes them to it.
 */
#include "support/diagnose/audio_section.hpp"

#include "audio/capture/process_loopback.hpp"
#include "audio/capture/render_sessions.hpp"

namespace zarn::host::diagnose {
namespace {

// Only the outermost message appears: a "no endpoints" error wrapped with the context "list
// capture endpoints" is reported as "list capture endpoints".
nlohmann::json list_error(const core::Error& error) {
  return nlohmann::json{{"error", error.message()}};
}

nlohmann::json capture_devices(const std::vector<audio::AudioEndpoint>& endpoints) {
  nlohmann::json devices = nlohmann::json::array();
  for (const audio::AudioEndpoint& endpoint : endpoints) {
    // The default nlohmann::json object keeps its keys sorted, so the written key order does not
    // depend on the order here.
    devices.push_back({{"endpoint_id", endpoint.id},
                       {"is_default_comms", endpoint.is_default_comms},
                       {"name", endpoint.name}});
  }
  return devices;
}

nlohmann::json render_sessions(const std::vector<audio::RenderSession>& sessions) {
  nlohmann::json listed = nlohmann::json::array();
  for (const audio::RenderSession& session : sessions) {
    listed.push_back({{"endpoint_id", session.endpoint_id},
                      {"endpoint_name", session.endpoint_name},
                      {"image_path", session.image_path},
                      {"pid", session.pid}});
  }
  return listed;
}

// Null has two causes: a failed session list, or no session matching kSoftphoneImageNames. The
// "render_sessions" entry tells them apart by carrying the error.
nlohmann::json softphone(const core::Result<std::vector<audio::RenderSession>>& sessions) {
  if (!sessions) return nullptr;
  const std::optional<audio::RenderSession> match =
      audio::match_softphone_session(*sessions, audio::kSoftphoneImageNames);
  if (!match) return nullptr;
  return {
      {"endpoint_id", match->endpoint_id}, {"image_path", match->image_path}, {"pid", match->pid}};
}

}  // namespace

nlohmann::json audio_section_from(const AudioInventory& inventory) {
  nlohmann::json section = nlohmann::json::object();
  // The member's type varies: an array on success, an object with "error" on failure, so readers
  // must check which one they got.
  section["capture_devices"] = inventory.capture_endpoints
                                   ? capture_devices(*inventory.capture_endpoints)
                                   : list_error(inventory.capture_endpoints.error());
  section["render_sessions"] = inventory.render_sessions
                                   ? render_sessions(*inventory.render_sessions)
                                   : list_error(inventory.render_sessions.error());
  // The whole Result is passed, not the list, so that a failed list yields null instead of
  // dereferencing an error.
  section["softphone"] = softphone(inventory.render_sessions);
  // A missing build number is still written, as JSON null, so all five keys are always present.
  section["windows_build"] =
      inventory.windows_build ? nlohmann::json(*inventory.windows_build) : nlohmann::json(nullptr);
  section["process_loopback_supported"] = inventory.process_loopback_supported;
  return section;
}

// Designated initializers are evaluated in order: endpoints are listed first, then sessions, then
// the build, then the loopback probe.
nlohmann::json report_audio_inventory() {
  AudioInventory inventory{.capture_endpoints = audio::list_capture_endpoints(),
                           .render_sessions = audio::list_render_sessions(),
                           .windows_build = audio::windows_build_number(),
                           .process_loopback_supported = audio::probe_process_loopback()};
  return audio_section_from(inventory);
}

}  // namespace zarn::host::diagnose
