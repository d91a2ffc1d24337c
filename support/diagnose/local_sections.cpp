/*
 * Assembles the diagnostics sections that describe the local machine into one JSON object, each
 * filled by its own report function after the inventory test hooks have run. The stored last
 * connection becomes null when the state file holds none.
 */
#include "support/diagnose/local_sections.hpp"

#include <stop_token>

#include "audio/capture/inventory_hooks.hpp"
#include "support/diagnose/audio_section.hpp"
#include "support/diagnose/manifest_section.hpp"
#include "support/diagnose/proxy_section.hpp"

namespace zarn::host::diagnose {

nlohmann::json last_connection_to_json(const LastSuccessfulConnection& connection) {
  return {{"api_host", connection.api_host}, {"at", connection.at}};
}

nlohmann::json stored_last_connection() {
  const std::optional<LastSuccessfulConnection> last = read_last_successful_connection();
  return last ? last_connection_to_json(*last) : nlohmann::json(nullptr);
}

nlohmann::json collect_local_sections() {
  // A default-constructed stop token can never be stopped, so the hooks always run to completion
  // here.
  audio::read_fake_hooks(std::stop_token());
  nlohmann::json sections = nlohmann::json::object();
  sections["inventory"] = report_audio_inventory();
  sections["native_messaging_manifest"] = report_native_messaging_host();
  sections["proxy"] = report_proxy_settings();
  sections["last_successful_connection"] = stored_last_connection();
  return sections;
}

}  // namespace zarn::host::diagnose
