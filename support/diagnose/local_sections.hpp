#pragma once

// The four report sections that describe the machine itself, read on one blocking
// thread: audio inventory, browser registration, proxy settings, last connection.

#include <nlohmann/json.hpp>

#include "config/state_file.hpp"

namespace zarn::host::diagnose {

// {"api_host", "at"}.
nlohmann::json last_connection_to_json(const LastSuccessfulConnection& connection);
// The state file's last successful connection as that object, or null when none is stored.
nlohmann::json stored_last_connection();

// Runs the inventory test hooks, then builds "inventory", "native_messaging_manifest",
// "proxy" and "last_successful_connection" (null without a recorded connection), in
// that order. Blocking: run it on the blocking pool. Never fails.
nlohmann::json collect_local_sections();

}  // namespace zarn::host::diagnose
