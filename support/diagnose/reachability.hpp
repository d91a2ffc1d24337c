#pragma once

// Reachability probes: for one host, the capture socket's road up to and including the
// TLS handshake (route lookup, TCP dial or proxy tunnel, TLS with the platform verifier),
// within 8 s from the probe's start. Nothing is written on the TLS session; a probe never
// fails, everything that goes wrong is text in its entry.

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "connection/connect/connect_failure.hpp"
#include "connection/connect/route.hpp"
#include "core/web_ports.hpp"
#include "runtime/asio.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/clock.hpp"

namespace zarn::host::diagnose {

// One probe's time, TLS handshake included. Probes run side by side, so this also bounds
// the reachability section: it leaves 2 s of the diagnostics job's 10 s deadline for the
// local sections and the daemon query.
inline constexpr std::chrono::seconds kProbeBudget{8};

struct ReachabilityEntry {
  std::string host;
  std::string route;                  // "direct" or "proxy <host>:<port>"
  std::string tcp;                    // "ok" or "error: <failure>"
  std::string tls;                    // "skipped", "ok", "error: <failure>" or "timeout after 8s"
  std::optional<std::string> reason;  // the failure's class name; none when both succeeded
  std::uint64_t ms = 0;               // from the probe's start, truncated
  bool operator==(const ReachabilityEntry&) const = default;
};

// What a probe runs against. The defaults are the product's; tests shorten the budget,
// dial another port than the HTTPS one and replace the route lookup.
struct ProbeSettings {
  runtime::Duration budget = kProbeBudget;
  std::uint16_t port = core::kHttpsPort;  // the capture socket's
  // The route for a host; empty: the process-wide lookup with its route cache.
  std::function<asio::awaitable<connect::ConnectRoute>(std::string host)> route_lookup{};
};

// Probes one host (trimmed, lower-case, no "*"). The route lookup may run proxy discovery
// on `pool`.
asio::awaitable<ReachabilityEntry> probe_host_reachability(runtime::BlockingPool& pool,
                                                           std::string host);
asio::awaitable<ReachabilityEntry> probe_host_reachability(runtime::BlockingPool& pool,
                                                           std::string host,
                                                           const ProbeSettings& settings);

// Probes every host at once; the entries follow the order of `hosts`, whatever order the
// probes finish in.
asio::awaitable<std::vector<ReachabilityEntry>> probe_all_hosts(runtime::BlockingPool& pool,
                                                                std::vector<std::string> hosts);
asio::awaitable<std::vector<ReachabilityEntry>> probe_all_hosts(runtime::BlockingPool& pool,
                                                                std::vector<std::string> hosts,
                                                                ProbeSettings settings);

struct TlsProbeOk {
  bool operator==(const TlsProbeOk&) const = default;
};
struct TlsProbeTimedOut {
  bool operator==(const TlsProbeTimedOut&) const = default;
};
using TlsProbeResult = std::variant<TlsProbeOk, connect::ConnectFailure, TlsProbeTimedOut>;

// The TLS step of a probe over the established connection, within `left`: the session is
// closed at once when the handshake completes; nothing is written on it.
asio::awaitable<TlsProbeResult> probe_tls_handshake(runtime::BlockingPool& pool,
                                                    asio::ip::tcp::socket socket, std::string host,
                                                    runtime::Duration left);

// The entry as the report writes it: host, ms, reason (null when none), route, tcp, tls.
nlohmann::json reachability_to_value(const ReachabilityEntry& entry);

}  // namespace zarn::host::diagnose
