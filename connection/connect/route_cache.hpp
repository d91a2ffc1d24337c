#pragma once

// The routes found per host, each used for 300 seconds, and the lookup that consults
// them before discovering a route.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "connection/connect/route.hpp"
#include "runtime/asio.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/clock.hpp"

namespace zarn::host::connect {

// Routes by host (ASCII lower case) with the instant each was stored. Entries are
// replaced, never removed. Thread-safe; the lock is held only for one read or one store.
class RouteCache {
 public:
  // How long a stored route is used: whole seconds elapsed 0 to 299.
  static constexpr std::chrono::seconds kLifetime{300};

  explicit RouteCache(const runtime::Clock& clock);

  // The route stored for the host (any letter case) less than 300 whole seconds ago.
  std::optional<ConnectRoute> find(std::string_view host) const;
  // Stores the route for the host with the current instant, replacing any entry.
  void store(std::string_view host, ConnectRoute route);

 private:
  struct Entry {
    runtime::Instant stored_at;
    ConnectRoute route;
  };

  const runtime::Clock& clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The process-wide cache on the system clock, created on first use.
RouteCache& route_cache();

// Stores a route in the process-wide cache.
void cache_proxy_route(std::string_view host, ConnectRoute route);

// Finds the route for a lower-cased host; blocking (the discovery job).
using DiscoverRoute = std::function<ConnectRoute(const std::string& host)>;

// The whole route lookup, blocking: `Direct` for a loopback host without touching the
// cache; a route stored less than 300 s ago; otherwise `discover` for the lower-cased
// host, stored. A discovery that throws gives `Direct` (logged), stored too.
ConnectRoute lookup_proxy_route(RouteCache& cache, std::string_view host,
                                const DiscoverRoute& discover);

// The discovery job for one lower-cased host: `discover_proxy` and nothing else.
ConnectRoute discover_proxy_job(const std::string& host);

// The route lookup of a dial, asynchronous: like `lookup_proxy_route`, with the discovery
// run on `pool` and awaited there. A job that ends without a route (panicked, cancelled)
// gives `Direct`, logged WARN "proxy lookup failed; connecting directly", stored too.
// Abandoned while discovery runs, the job runs on and its route is neither returned nor
// stored.
asio::awaitable<ConnectRoute> resolve_proxy_route(runtime::BlockingPool& pool, RouteCache& cache,
                                                  std::string host, DiscoverRoute discover);
// The same on the process-wide cache with `discover_proxy_job`.
asio::awaitable<ConnectRoute> resolve_proxy_route(runtime::BlockingPool& pool, std::string host);

}  // namespace zarn::host::connect
