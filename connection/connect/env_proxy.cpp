/*
 * Reads the proxy variables and turns them into a route. NO_PROXY is matched first, entry by
 * entry, by exact name or domain suffix. Then HTTPS_PROXY is parsed as an http proxy with default
 * port 1080; a value that does not parse gives Direct with a warning.
 */
#include "connection/connect/env_proxy.hpp"

#include "connection/connect/proxy_address.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/api/env.hpp"

namespace zarn::host::connect {
namespace {

constexpr std::uint16_t kEnvProxyDefaultPort = 1080;

// Every bracket is stripped, so "[fd00::5]" and "fd00::5" compare equal.
std::string_view strip_host_brackets(std::string_view host) {
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  return host;
}

// The host part of a NO_PROXY entry, lower case, without wildcards and leading dots.
std::string no_proxy_pattern(std::string_view entry) {
  while (entry.starts_with("*.")) entry.remove_prefix(2);
  while (entry.starts_with('.')) entry.remove_prefix(1);
  // Port 0 is only a default, since the parsed host alone is kept, so "example.com:8443" becomes
  // "example.com"; an entry that does not parse is used whole, lower-cased.
  if (const auto parsed = parse_host_port(entry, 0)) return parsed->host;
  return core::ascii_lower(entry);
}

// A suffix counts only after a dot: for "api.example.com" against "example.com" the character
// before the suffix, host[3], must be '.', so "xexample.com" does not match.
bool is_same_or_below(std::string_view host, std::string_view pattern) {
  if (host == pattern) return true;
  return host.size() > pattern.size() && host.ends_with(pattern) &&
         host[host.size() - pattern.size() - 1] == '.';
}

}  // namespace

std::optional<std::string> read_env_pair(std::string_view first, std::string_view second) {
  for (const std::string_view name : {first, second}) {
    auto value = platform::env_text(name);
    if (!value) continue;
    // A blank first value ends the search; the second name is not read.
    if (core::trim(*value).empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

bool no_proxy_matches(std::string_view list, std::string_view host) {
  const std::string wanted = core::ascii_lower(strip_host_brackets(host));
  std::size_t start = 0;
  // The <= lets the entry after the last separator be read: end is clamped to the size, so for
  // "a,b" the last pass reads "b" and sets start to size + 1, which ends the loop.
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find_first_of("\t ,", start), list.size());
    const std::string_view entry = core::trim(list.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (is_same_or_below(wanted, no_proxy_pattern(entry))) return true;
  }
  return false;
}

std::optional<ConnectRoute> proxy_from_env(std::string_view host,
                                           const std::optional<std::string>& https_proxy,
                                           const std::optional<std::string>& no_proxy) {
  // NO_PROXY is checked first, so a match gives Direct even when HTTPS_PROXY would not parse, and
  // no warning is logged.
  if (no_proxy && no_proxy_matches(*no_proxy, host)) return DirectRoute{};
  // A blank HTTPS_PROXY means nothing is configured, not a bad proxy, so it gives none and logs no
  // warning.
  if (!https_proxy || core::trim(*https_proxy).empty()) return std::nullopt;
  if (auto proxy = parse_proxy_url(core::trim(*https_proxy), kEnvProxyDefaultPort)) {
    return ConnectRoute{std::move(*proxy)};
  }
  ZARN_WARN(kConnectLogTarget, "HTTPS_PROXY is not an http:// proxy; connecting directly");
  return DirectRoute{};
}

}  // namespace zarn::host::connect
