#pragma once

// What the session uses of the support and diagnostics library: the diagnostics run
// behind "tavrel.diagnostics".

#include <memory>
#include <string>

#include "host/allowlist.hpp"
#include "runtime/task.hpp"

namespace zarn::host {

class DiagnosticsService {
 public:
  virtual ~DiagnosticsService() = default;
  // Starts the diagnostics run on the host's runtime with the allowlist it reports;
  // the outcome is the report as compact JSON text.
  virtual runtime::JoinHandle<std::string> run_diagnose(ApiHostAllowlist allowlist) = 0;
};

}  // namespace zarn::host
