#pragma once

// Reachability probes: for one host, the capture socket's road up to and including the
// TLS handshake (route lookup, TCP dial or proxy tunnel, TLS with the platform verifier),
// within 8 s from the probe's start. Nothing is written on the TLS session; a probe never
// fails, everything that goes wrong is text in its entry.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "runtime/asio.hpp"
#include "runtime/blocking_pool.hpp"

namespace zarn::host::diagnose {

inline constexpr std::chrono::seconds kProbeBudget{8};
inline constexpr std::uint16_t kProbePort = 443;

struct ReachabilityEntry {
  std::string host;
  std::string route;                  // "direct" or "proxy <host>:<port>"
  std::string tcp;                    // "ok" or "error: <failure>"
  std::string tls;                    // "skipped", "ok", "error: <failure>" or "timeout after 8s"
  std::optional<std::string> reason;  // the failure's class name; none when both succeeded
  std::uint64_t ms = 0;               // from the probe's start, truncated
  bool operator==(const ReachabilityEntry&) const = default;
};

// Probes one host (trimmed, lower-case, no "*"). The route lookup may run proxy discovery
// on `pool`.
asio::awaitable<ReachabilityEntry> probe_host_reachability(runtime::BlockingPool& pool,
                                                           std::string host);

// Probes every host at once; the entries follow the order of `hosts`.
asio::awaitable<std::vector<ReachabilityEntry>> probe_all_hosts(runtime::BlockingPool& pool,
                                                                std::vector<std::string> hosts);

// The entry as the report writes it: host, ms, reason (null when none), route, tcp, tls.
nlohmann::json reachability_to_value(const ReachabilityEntry& entry);

}  // namespace zarn::host::diagnose
