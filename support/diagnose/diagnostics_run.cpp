#include "support/diagnose/diagnostics_run.hpp"

#include <chrono>
#include <exception>

#include "config/local_port.hpp"
#include "config/origin.hpp"
#include "platform/api/thread.hpp"
#include "runtime/async_wait.hpp"
#include "runtime/runtime.hpp"
#include "support/diagnose/local_daemon.hpp"
#include "support/diagnose/local_sections.hpp"
#include "support/diagnose/probe_hosts.hpp"
#include "support/diagnose/reachability.hpp"
#include "support/diagnose/redaction.hpp"
#include "support/diagnose/report.hpp"

namespace zarn::host::diagnose {
namespace {

// The run's coroutines (the probes side by side, the daemon query) wait on I/O and hand
// blocking calls to the pool; as in the host, a second worker keeps one probe moving while
// another's step runs, and more would be threads left idle.
constexpr std::size_t kRunWorkers = 2;
constexpr std::string_view kRunThreadName = "zarn-diagnose";
// The run has ended when shutdown starts; this only lets the workers wind down. The
// blocking jobs it started (a proxy lookup that outlived its probe) are waited for after.
constexpr auto kRunShutdownGrace = std::chrono::milliseconds(100);

// What the local daemon answered within kDaemonQueryLimit, if anything.
asio::awaitable<std::optional<nlohmann::json>> daemon_reply(std::uint16_t port,
                                                            const AllowedOrigins& origins) {
  std::optional<std::optional<nlohmann::json>> reply =
      co_await runtime::with_timeout(kDaemonQueryLimit, query_local_daemon(port, origins));
  if (!reply) co_return std::nullopt;
  co_return std::move(*reply);
}

}  // namespace

std::string failed_job_text(const runtime::JoinError& error) {
  if (error.kind == runtime::JoinError::Kind::Cancelled) return error.text;
  // The runtime writes "task <n> panicked: <what>".
  constexpr std::string_view kPanicked = " panicked";
  const std::size_t at = error.text.find(kPanicked);
  if (at == std::string::npos) return error.text;
  std::string text = error.text.substr(0, at + kPanicked.size());
  std::string_view what = std::string_view(error.text).substr(at + kPanicked.size());
  if (what.starts_with(": ")) what.remove_prefix(2);
  if (!what.empty()) text += " with message \"" + std::string(what) + "\"";
  return text;
}

std::optional<std::string> last_api_host(const nlohmann::json& local_sections) {
  if (!local_sections.is_object()) return std::nullopt;
  const auto last = local_sections.find("last_successful_connection");
  if (last == local_sections.end() || !last->is_object()) return std::nullopt;
  const auto host = last->find("api_host");
  if (host == last->end() || !host->is_string()) return std::nullopt;
  return host->get<std::string>();
}

asio::awaitable<nlohmann::json> run_diagnose(const ApiHostAllowlist& allowlist,
                                             runtime::BlockingPool& pool) {
  const std::vector<std::string> configured = load_probe_hosts();

  runtime::JoinHandle<nlohmann::json> sections_job = pool.spawn(&collect_local_sections);
  runtime::JoinResult<nlohmann::json> joined = co_await runtime::async_join(sections_job);
  nlohmann::json sections =
      joined ? std::move(*joined) : nlohmann::json{{"error", failed_job_text(joined.error())}};

  std::vector<std::string> hosts = collect_probe_hosts(last_api_host(sections), configured);
  std::vector<ReachabilityEntry> entries = co_await probe_all_hosts(pool, std::move(hosts));
  nlohmann::json report =
      build_diagnostics_report(allowlist, std::move(sections), std::move(entries));

  const AllowedOrigins origins = load_allowed_origins();
  const core::Result<std::uint16_t> port = local_port_override();
  std::optional<std::uint16_t> reported_port;  // none when the variable does not parse
  bool bound = false;
  std::optional<nlohmann::json> reply;
  if (port) {
    reported_port = *port;
    bound = local_port_in_use(*port);
    if (bound) reply = co_await daemon_reply(*port, origins);
  }
  add_daemon_status(report, reported_port, bound, reply ? &*reply : nullptr);

  report["origin_allowlist"] = origins.patterns;
  report["origin_allowlist_source"] = to_string(origins.source);
  redact_json_strings(report);
  co_return report;
}

core::Result<nlohmann::json> collect_diagnostics() {
  const ApiHostAllowlist allowlist = load_api_host_allowlist();
  core::Result<runtime::Runtime> built = runtime::Runtime::build(
      kRunWorkers, std::string(kRunThreadName),
      [](std::string_view name) { platform::set_current_thread_name(name); });
  if (!built) return std::unexpected(std::move(built.error()));
  runtime::Runtime run_runtime = std::move(*built);
  core::Result<nlohmann::json> report;
  try {
    report = run_runtime.block_on(run_diagnose(allowlist, run_runtime.blocking_pool()));
  } catch (const std::exception& e) {
    report = core::fail(std::string("diagnostics run failed: ") + e.what());
  }
  run_runtime.shutdown(kRunShutdownGrace);
  run_runtime.blocking_pool().wait_for_threads();
  return report;
}

}  // namespace zarn::host::diagnose
