#pragma once

// The host's diagnostics: "tavrel.diagnostics" runs the diagnostics on the host's own
// runtime, with the allowlist the host loaded at start-up.

#include <memory>
#include <string>

#include "host/allowlist.hpp"
#include "host/session/support_services.hpp"
#include "runtime/asio.hpp"
#include "runtime/blocking_pool.hpp"

namespace zarn::runtime {
class Runtime;
}

namespace zarn::host::diagnose {

// Logs INFO "diagnostics job started", runs the diagnostics and gives the report as
// compact JSON text.
asio::awaitable<std::string> run_diagnostics_job(ApiHostAllowlist allowlist,
                                                 runtime::BlockingPool& pool);

// The service over `runtime`, which must outlive every job it starts.
std::shared_ptr<DiagnosticsService> make_diagnostics_service(runtime::Runtime& runtime);

}  // namespace zarn::host::diagnose
