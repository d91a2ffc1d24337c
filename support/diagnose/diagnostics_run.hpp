#pragma once

// The diagnostics run behind `--diagnose`, the support ZIP's "diagnose.json", the tray's
// "Copy Diagnostics" and the page's "tavrel.diagnostics".

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "config/allowlist.hpp"
#include "core/error.hpp"
#include "runtime/asio.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/task.hpp"

namespace zarn::host::diagnose {

// One whole run on a runtime of its own (two workers, timers, a blocking pool), shut
// down before this returns. Blocks the calling thread. Fails only when that runtime
// cannot be built; everything else that goes wrong is data in the report.
[[nodiscard]] core::Result<nlohmann::json> collect_diagnostics();

// The run itself, on the caller's runtime: the local sections on `pool`, then every
// probe at once, then the local daemon's self-test. Never fails; the finished report
// is redacted. `allowlist` must outlive the run.
asio::awaitable<nlohmann::json> run_diagnose(const ApiHostAllowlist& allowlist,
                                             runtime::BlockingPool& pool);

// The local sections' stand-in when their job gave no value: "task 7 panicked",
// "task 7 panicked with message \"...\"" or "task 7 was cancelled".
std::string failed_job_text(const runtime::JoinError& error);

// The last successful connection's API host, when the sections hold one as text.
std::optional<std::string> last_api_host(const nlohmann::json& local_sections);

}  // namespace zarn::host::diagnose
