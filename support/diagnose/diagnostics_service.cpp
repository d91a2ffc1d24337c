/*
 * Adapts the diagnostics run to the session's DiagnosticsService interface. The service holds a
 * reference to a runtime, and each run_diagnose call spawns run_diagnostics_job on it. That job
 * awaits the shared run on the runtime's blocking pool and turns the report into compact JSON
 * text.
 */
#include "support/diagnose/diagnostics_service.hpp"

#include "core/log.hpp"
#include "logging/log_targets.hpp"
#include "runtime/runtime.hpp"
#include "support/diagnose/diagnostics_run.hpp"
#include "support/diagnose/report_text.hpp"

namespace zarn::host::diagnose {
namespace {

class RuntimeDiagnostics final : public DiagnosticsService {
 public:
  explicit RuntimeDiagnostics(runtime::Runtime& runtime) : runtime_(runtime) {}

  runtime::JoinHandle<std::string> run_diagnose(ApiHostAllowlist allowlist) override {
    // The allowlist is moved into the job's coroutine frame, so it lives as long as the run that
    // borrows it by reference.
    return runtime_.spawn(run_diagnostics_job(std::move(allowlist), runtime_.blocking_pool()));
  }

 private:
  runtime::Runtime& runtime_;
};

}  // namespace

asio::awaitable<std::string> run_diagnostics_job(ApiHostAllowlist allowlist,
                                                 runtime::BlockingPool& pool) {
  ZARN_INFO(kSessionLogTarget, "diagnostics job started");
  const nlohmann::json report = co_await diagnose::run_diagnose(allowlist, pool);
  co_return compact_json_text(report);
}

std::shared_ptr<DiagnosticsService> make_diagnostics_service(runtime::Runtime& runtime) {
  return std::make_shared<RuntimeDiagnostics>(runtime);
}

}  // namespace zarn::host::diagnose
