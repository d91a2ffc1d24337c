#pragma once

// The job behind "tavrel.list_devices", run on the blocking pool: the test hooks that
// may hold it back, then the capture endpoints and render sessions as the page lists
// them. The job never fails; only its slot's deadline or its death do.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>

#include "audio/capture/inventory_hooks.hpp"
#include "session/capture.hpp"
#include "session/capture_services.hpp"

namespace zarn::host {

// The capture endpoints and render sessions. A listing that fails is logged (WARN) and
// gives an empty list.
Inventory device_inventory(CaptureServices& sources);

// The job's body: logs its start, waits for the test hooks, then lists the devices. An
// aborted job lists nothing: nobody waits for its result.
Inventory device_inventory_job(CaptureServices& sources, std::stop_token stop);

}  // namespace zarn::host
