/*
 * Caches proxy routes per host for a fixed lifetime and runs discovery on a miss.
 * lookup_proxy_route sends loopback hosts direct without caching. Otherwise it returns a fresh
 * cached route, or calls the discover function, turning any exception into a logged direct route,
 * and stores the result either way. Keys are ASCII lower-cased, so case variants share one entry;
 * a mutex guards the map, and the clock is injected so expiry can be controlled.
 */
#include "host/connect/route_cache.hpp"

#include <exception>

#include "core/log.hpp"
#include "core/text.hpp"
#include "host/connect/discover.hpp"

namespace zarn::host::connect {
namespace {

constexpr auto kTarget = "tavrel_host::connect";

// The lookup's own failure: the discovery ended without a route.
ConnectRoute direct_after_failure(std::string_view error) {
  ZARN_WARN(kTarget, "proxy lookup failed; connecting directly", display("error", error));
  return DirectRoute{};
}

}  // namespace

RouteCache::RouteCache(const runtime::Clock& clock) : clock_(clock) {}

// An entry expires once its age in whole seconds reaches kLifetime. duration_cast truncates, so
// with a 300 s lifetime an entry 299.999 s old is still used. Expired entries stay in the map
// until they are overwritten.
std::optional<ConnectRoute> RouteCache::find(std::string_view host) const {
  const std::string key = core::ascii_lower(host);
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - found->second.stored_at);
  if (elapsed >= kLifetime) return std::nullopt;
  return found->second.route;
}

void RouteCache::store(std::string_view host, ConnectRoute route) {
  std::string key = core::ascii_lower(host);
  std::lock_guard lock(mutex_);
  // insert_or_assign replaces any earlier entry for the host and restarts its lifetime.
  entries_.insert_or_assign(std::move(key), Entry{clock_.now(), std::move(route)});
}

// Returns one process-wide cache on the system clock, created on the first call.
RouteCache& route_cache() {
  // Never destroyed: lookups may run on threads that outlive static destruction.
  static RouteCache* const instance = new RouteCache(runtime::SystemClock::instance());
  return *instance;
}

void cache_proxy_route(std::string_view host, ConnectRoute route) {
  route_cache().store(host, std::move(route));
}

ConnectRoute lookup_proxy_route(RouteCache& cache, std::string_view host,
                                const DiscoverRoute& discover) {
  // Loopback hosts return before the cache is touched, so they are never stored.
  if (is_loopback_host(host)) return DirectRoute{};
  const std::string key = core::ascii_lower(host);
  if (auto cached = cache.find(key)) return std::move(*cached);
  ConnectRoute route = DirectRoute{};
  // Any exception from discovery, typed or not, becomes a direct route. That result is cached as
  // well, so discovery is not retried for the host until the entry expires.
  try {
    route = discover(key);
  } catch (const std::exception& e) {
    route = direct_after_failure(e.what());
  } catch (...) {
    route = direct_after_failure("unknown exception");
  }
  cache.store(key, route);
  return route;
}

ConnectRoute discover_proxy_job(const std::string& host) {
  return discover_proxy(host);
}

}  // namespace zarn::host::connect
