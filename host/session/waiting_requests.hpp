#pragma once

// Page requests answered by a job off the loop (the device inventory, the diagnostics
// report): requests wait in the job's slot and are answered together when it ends.

#include <expected>
#include <string>
#include <string_view>

#include "host/session/session.hpp"

namespace zarn::host {

// "tavrel.list_devices". This build lists no devices: refused "failed".
void queue_inventory_request(Session& session, std::string_view request_id);
// "tavrel.diagnostics". This build runs no diagnostics: refused "failed".
void queue_diagnostics_request(Session& session, std::string_view request_id);

// The inventory job's lists, or a failure text ("inventory timed out", or the job's
// death): every waiting request is answered in arrival order.
void on_inventory_done(Session& session, std::expected<Inventory, std::string> result);
// The diagnostics report as compact JSON text, or a failure text.
void on_diagnostics_done(Session& session, std::expected<std::string, std::string> result);

}  // namespace zarn::host
