/*
 * collect_diagnostics always fails with a fixed message, so no report is ever produced.
 */
#include "host/diagnose/diagnostics_run.hpp"

namespace zarn::host::diagnose {

core::Result<nlohmann::json> collect_diagnostics() {
  return core::fail("the diagnostics report is not available in this version");
}

}  // namespace zarn::host::diagnose
