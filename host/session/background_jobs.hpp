#pragma once

// Work that must not run on the loop, started for page commands and host duties, with
// the requests that wait for it.

#include <expected>
#include <string>
#include <string_view>

#include "host/session/session.hpp"

namespace zarn::host {

inline constexpr std::string_view kJobTimedOut = "inventory timed out";

// "tavrel.list_devices". The device inventory is not part of this version: refused
// "failed".
void queue_inventory_request(Session& session, std::string_view request_id);
// "tavrel.diagnostics". The diagnostics run is not part of this version: refused
// "failed".
void queue_diagnostics_request(Session& session, std::string_view request_id);

// The inventory job's lists, or a failure text ("inventory timed out", or the job's
// death): every waiting request is answered in arrival order.
void on_inventory_done(Session& session, std::expected<Inventory, std::string> result);
// The diagnostics report as compact JSON text, or a failure text.
void on_diagnostics_done(Session& session, std::expected<std::string, std::string> result);

}  // namespace zarn::host
