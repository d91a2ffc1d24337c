#include "connection/connect/route_cache.hpp"

#include <exception>

#include "connection/connect/discover.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "runtime/async_wait.hpp"

namespace zarn::host::connect {
namespace {

// The lookup's own failure: the discovery ended without a route.
ConnectRoute direct_after_failure(std::string_view error) {
  ZARN_WARN(kConnectLogTarget, "proxy lookup failed; connecting directly", display("error", error));
  return DirectRoute{};
}

// The route known without discovery: `Direct` for a loopback host (the cache is not
// touched), else a route stored for `key` (the host in lower case) less than 300 s ago.
std::optional<ConnectRoute> known_route(const RouteCache& cache, std::string_view host,
                                        std::string_view key) {
  if (is_loopback_host(host)) return DirectRoute{};
  return cache.find(key);
}

}  // namespace

RouteCache::RouteCache(const runtime::Clock& clock) : clock_(clock) {}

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
  entries_.insert_or_assign(std::move(key), Entry{clock_.now(), std::move(route)});
}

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
  const std::string key = core::ascii_lower(host);
  if (auto known = known_route(cache, host, key)) return std::move(*known);
  ConnectRoute route = DirectRoute{};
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

asio::awaitable<ConnectRoute> resolve_proxy_route(runtime::BlockingPool& pool, RouteCache& cache,
                                                  std::string host, DiscoverRoute discover) {
  const std::string key = core::ascii_lower(host);
  if (auto known = known_route(cache, host, key)) co_return std::move(*known);
  auto job = pool.spawn([discover = std::move(discover), key] { return discover(key); });
  // Abandoned here, the job runs on and nothing below happens: no route, no store.
  runtime::JoinResult<ConnectRoute> outcome = co_await runtime::async_join(job);
  ConnectRoute route = outcome ? std::move(*outcome) : direct_after_failure(outcome.error().text);
  cache.store(key, route);
  co_return route;
}

asio::awaitable<ConnectRoute> resolve_proxy_route(runtime::BlockingPool& pool, std::string host) {
  co_return co_await resolve_proxy_route(pool, route_cache(), std::move(host), discover_proxy_job);
}

ConnectRoute discover_proxy_job(const std::string& host) {
  return discover_proxy(host);
}

}  // namespace zarn::host::connect
