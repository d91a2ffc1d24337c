#pragma once

// The diagnostics run behind `--diagnose`, the support ZIP's "diagnose.json", the tray's
// "Copy Diagnostics" and the page's "tavrel.diagnostics".

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace zarn::host::diagnose {

// One whole run on a runtime of its own (two workers, timers, a blocking pool), shut
// down before this returns. Blocks the calling thread. Fails only when that runtime
// cannot be built; everything else that goes wrong is data in the report.
core::Result<nlohmann::json> collect_diagnostics();

}  // namespace zarn::host::diagnose
