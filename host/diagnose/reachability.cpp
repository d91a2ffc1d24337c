/*
 * Builds reachability entries for report hosts and turns them into JSON. In this build each probe
 * returns the same fixed connect-failed entry without touching the network or `pool`.
 * `probe_all_hosts` awaits each probe in turn and collects the results. `reachability_to_value`
 * writes one entry in the report's field layout.
 */
#include "host/diagnose/reachability.hpp"

namespace zarn::host::diagnose {

asio::awaitable<ReachabilityEntry> probe_host_reachability(runtime::BlockingPool& /*pool*/,
                                                           std::string host) {
  // Every host gets the same result: a direct route, a TCP error, TLS skipped and reason
  // "connect-failed", with `ms` left at its default 0.
  co_return ReachabilityEntry{.host = std::move(host),
                              .route = "direct",
                              .tcp = "error: connect-failed: probes are not available",
                              .tls = "skipped",
                              .reason = "connect-failed"};
}

asio::awaitable<std::vector<ReachabilityEntry>> probe_all_hosts(runtime::BlockingPool& pool,
                                                                std::vector<std::string> hosts) {
  std::vector<ReachabilityEntry> entries;
  // Each probe is awaited before the next starts, so entry i always belongs to hosts[i]; the host
  // strings are moved out, leaving `hosts` holding moved-from values.
  for (std::string& host : hosts) {
    entries.push_back(co_await probe_host_reachability(pool, std::move(host)));
  }
  co_return entries;
}

nlohmann::json reachability_to_value(const ReachabilityEntry& entry) {
  nlohmann::json value = nlohmann::json::object();
  value["host"] = entry.host;
  value["ms"] = entry.ms;
  // A missing reason becomes JSON null rather than an absent key, so every entry carries the same
  // six keys.
  value["reason"] = entry.reason ? nlohmann::json(*entry.reason) : nlohmann::json(nullptr);
  value["route"] = entry.route;
  value["tcp"] = entry.tcp;
  value["tls"] = entry.tls;
  return value;
}

}  // namespace zarn::host::diagnose
