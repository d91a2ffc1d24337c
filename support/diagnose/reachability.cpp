#include "support/diagnose/reachability.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "connection/connect/dial.hpp"
#include "connection/connect/route_cache.hpp"
#include "connection/tls/tls_handshake.hpp"
#include "support/diagnose/probe_deadline.hpp"

namespace zarn::host::diagnose {
namespace {

using connect::ConnectFailure;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kOk = "ok";
constexpr std::string_view kSkipped = "skipped";

// The budget in its short form, as the TLS timeout names it: "8s".
const std::string kTlsTimeoutText =
    fmt::format("timeout after {}s", std::chrono::seconds(kProbeBudget).count());

// The time a probe started at and its budget.
class ProbeClock {
 public:
  explicit ProbeClock(runtime::Duration budget) : start_(SteadyClock::now()), budget_(budget) {}

  // What is left of the budget; zero once it is spent.
  runtime::Duration left() const {
    const runtime::Duration spent = SteadyClock::now() - start_;
    return spent >= budget_ ? runtime::Duration::zero() : budget_ - spent;
  }

  std::uint64_t elapsed_ms() const {
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start_);
    return static_cast<std::uint64_t>(std::max<std::int64_t>(spent.count(), 0));
  }

 private:
  SteadyClock::time_point start_;
  runtime::Duration budget_;
};

std::string error_text(const ConnectFailure& failure) {
  return "error: " + connect::format_connect_failure(failure);
}

std::string class_name(const ConnectFailure& failure) {
  return std::string(connect::connect_failure_word(failure.kind));
}

// The TLS step's outcome written into the entry.
void record_tls(ReachabilityEntry& entry, const TlsProbeResult& result) {
  if (std::holds_alternative<TlsProbeOk>(result)) {
    entry.tls = kOk;
  } else if (const auto* failure = std::get_if<ConnectFailure>(&result)) {
    entry.tls = error_text(*failure);
    entry.reason = class_name(*failure);
  } else {
    entry.tls = kTlsTimeoutText;
    entry.reason = class_name(ConnectFailure{ConnectFailure::Kind::ConnectTimeout, {}});
  }
}

// Probes hosts[0..n) concurrently; the entries in the same order.
asio::awaitable<std::vector<ReachabilityEntry>> probe_range(runtime::BlockingPool& pool,
                                                            std::span<const std::string> hosts,
                                                            const ProbeSettings& settings) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<ReachabilityEntry> entries;
  if (hosts.empty()) co_return entries;
  if (hosts.size() == 1) {
    entries.push_back(co_await probe_host_reachability(pool, hosts.front(), settings));
    co_return entries;
  }
  const std::size_t half = hosts.size() / 2;
  auto first = probe_range(pool, hosts.first(half), settings);
  auto second = probe_range(pool, hosts.subspan(half), settings);
  auto [front, back] = co_await (std::move(first) && std::move(second));
  entries = std::move(front);
  for (ReachabilityEntry& entry : back) entries.push_back(std::move(entry));
  co_return entries;
}

}  // namespace

asio::awaitable<TlsProbeResult> probe_tls_handshake(runtime::BlockingPool& pool,
                                                    asio::ip::tcp::socket socket, std::string host,
                                                    runtime::Duration left) {
  auto handshake = tls::tls_handshake(pool, std::move(socket), std::move(host));
  std::optional<tls::TlsOutcome> outcome = co_await run_within(left, std::move(handshake));
  if (!outcome) co_return TlsProbeTimedOut{};
  if (!*outcome) co_return std::move(outcome->error());
  (**outcome)->close();  // nothing is written on the session
  co_return TlsProbeOk{};
}

asio::awaitable<ReachabilityEntry> probe_host_reachability(runtime::BlockingPool& pool,
                                                           std::string host,
                                                           const ProbeSettings& settings) {
  const ProbeClock clock(settings.budget);

  auto lookup = settings.route_lookup ? settings.route_lookup(host)
                                      : connect::resolve_proxy_route(pool, host);
  std::optional<connect::ConnectRoute> found = co_await run_within(clock.left(), std::move(lookup));
  const connect::ConnectRoute route = found ? std::move(*found) : connect::DirectRoute{};

  ReachabilityEntry entry{.host = host,
                          .route = connect::format_connect_route(route),
                          .tcp = {},
                          .tls = std::string(kSkipped),
                          .reason = std::nullopt};

  auto dial = connect::dial_route(route, host, settings.port);
  std::optional<connect::DialOutcome> dialled = co_await run_within(clock.left(), std::move(dial));
  if (!dialled) {
    const ConnectFailure timeout{ConnectFailure::Kind::ConnectTimeout, {}};
    entry.tcp = error_text(timeout);
    entry.reason = class_name(timeout);
  } else if (!*dialled) {
    entry.tcp = error_text(dialled->error());
    entry.reason = class_name(dialled->error());
  } else {
    entry.tcp = kOk;
    auto tls = probe_tls_handshake(pool, std::move(**dialled), host, clock.left());
    record_tls(entry, co_await std::move(tls));
  }
  entry.ms = clock.elapsed_ms();
  co_return entry;
}

asio::awaitable<ReachabilityEntry> probe_host_reachability(runtime::BlockingPool& pool,
                                                           std::string host) {
  const ProbeSettings settings;
  co_return co_await probe_host_reachability(pool, std::move(host), settings);
}

asio::awaitable<std::vector<ReachabilityEntry>> probe_all_hosts(runtime::BlockingPool& pool,
                                                                std::vector<std::string> hosts,
                                                                ProbeSettings settings) {
  co_return co_await probe_range(pool, hosts, settings);
}

asio::awaitable<std::vector<ReachabilityEntry>> probe_all_hosts(runtime::BlockingPool& pool,
                                                                std::vector<std::string> hosts) {
  co_return co_await probe_all_hosts(pool, std::move(hosts), ProbeSettings{});
}

nlohmann::json reachability_to_value(const ReachabilityEntry& entry) {
  nlohmann::json value = nlohmann::json::object();
  value["host"] = entry.host;
  value["ms"] = entry.ms;
  value["reason"] = entry.reason ? nlohmann::json(*entry.reason) : nlohmann::json(nullptr);
  value["route"] = entry.route;
  value["tcp"] = entry.tcp;
  value["tls"] = entry.tls;
  return value;
}

}  // namespace zarn::host::diagnose
