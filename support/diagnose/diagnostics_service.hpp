#pragma once

// The host's diagnostics: "tavrel.diagnostics" runs the diagnostics on the host's own
// runtime, with the allowlist the host loaded at start-up.

#include <memory>
#include <string>

#include "config/allowlist.hpp"
#include "runtime/asio.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/task.hpp"

namespace zarn::runtime {
class Runtime;
}

namespace zarn::host {

// What the session uses of the diagnostics: the run behind "tavrel.diagnostics".
class DiagnosticsService {
 public:
  virtual ~DiagnosticsService() = default;
  // Starts the diagnostics run on the host's runtime with the allowlist it reports;
  // the outcome is the report as compact JSON text.
  virtual runtime::JoinHandle<std::string> run_diagnose(ApiHostAllowlist allowlist) = 0;
};

}  // namespace zarn::host

namespace zarn::host::diagnose {

// Logs INFO "diagnostics job started", runs the diagnostics and gives the report as
// compact JSON text.
asio::awaitable<std::string> run_diagnostics_job(ApiHostAllowlist allowlist,
                                                 runtime::BlockingPool& pool);

// The service over `runtime`, which must outlive every job it starts.
std::shared_ptr<DiagnosticsService> make_diagnostics_service(runtime::Runtime& runtime);

}  // namespace zarn::host::diagnose
