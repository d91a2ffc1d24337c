/*
 * Decides which API hosts may be contacted and where that list comes from. load_api_host_allowlist
 * takes the first non-blank source among the environment variable, the ApiHosts registry value and
 * the packaged default. api_host_allowed first checks a host's bytes and length. It then compares
 * the host's lower-case form against each pattern, either as an exact name or as a "*." suffix.
 */
#include "config/allowlist.hpp"

#include "config/tavrel_registry.hpp"
#include "core/config_text.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/api/env.hpp"

namespace zarn::host {

namespace {

constexpr std::string_view kTarget = "tavrel_host::allowlist";
// The longest DNS name in text form: 255 octets on the wire (RFC 1035) less the length
// bytes.
constexpr std::size_t kMaxHostLength = 253;

bool is_host_byte(char c) {
  // Only letters, digits, '-' and '.' count, so underscores and a ":port" make a host unusable.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

bool all_host_bytes(std::string_view text) {
  for (const char c : text) {
    if (!is_host_byte(c)) return false;
  }
  return true;
}

bool pattern_matches(std::string_view pattern, std::string_view host) {
  if (pattern.size() >= 2 && pattern.starts_with("*.")) {
    const auto suffix = pattern.substr(2);
    // A wildcard needs a non-empty suffix of host bytes and at most 255 bytes in all; otherwise it
    // matches nothing, and it is never compared as an exact name.
    if (pattern.size() < 3 || pattern.size() > 255 || !all_host_bytes(suffix)) return false;
    // The host must be at least as long as the pattern, and the byte before the suffix must be a
    // dot, so "*.x" accepts "a.x" but not "x" or "bax".
    return host.size() >= pattern.size() && host.ends_with(suffix) &&
           host[host.size() - suffix.size() - 1] == '.';
  }
  return pattern == host;
}

// An absent value (silently) and an unreadable one (with a warning) both yield empty, so the
// caller falls back to the default either way. Blank entries are dropped and the rest lower-cased.
std::vector<std::string> registry_hosts() {
  auto strings = read_tavrel_multi_string("ApiHosts");
  if (!strings) {
    if (!strings.error().key_missing) {
      ZARN_WARN(kTarget, "ApiHosts registry value unreadable; using the default allowlist",
                display("error", strings.error().error));
    }
    return {};
  }
  std::vector<std::string> hosts;
  for (const auto& s : *strings) {
    const auto trimmed = core::trim(s);
    if (!trimmed.empty()) hosts.push_back(core::ascii_lower(trimmed));
  }
  return hosts;
}

}  // namespace

std::string_view to_string(AllowlistSource source) {
  switch (source) {
    case AllowlistSource::Env:
      return "env";
    case AllowlistSource::Registry:
      return "registry";
    case AllowlistSource::Default:
      break;
  }
  return "default";
}

ApiHostAllowlist load_api_host_allowlist() {
  if (const auto env = platform::env_text("ZARN_TAVREL_API_HOSTS");
      env && !core::trim(*env).empty()) {
    return {core::split_lowercase_list(*env), AllowlistSource::Env};
  }
  if (auto hosts = registry_hosts(); !hosts.empty()) {
    return {std::move(hosts), AllowlistSource::Registry};
  }
  return {core::split_lowercase_list(kDefaultApiHosts), AllowlistSource::Default};
}

bool api_host_allowed(const ApiHostAllowlist& allowlist, std::string_view host) {
  // Bad hosts are rejected before lowering: empty, longer than 253 bytes, or holding any byte
  // outside the host set.
  if (host.empty() || host.size() > kMaxHostLength || !all_host_bytes(host)) return false;
  const auto lower = core::ascii_lower(host);
  for (const auto& pattern : allowlist.hosts) {
    if (pattern_matches(pattern, lower)) return true;
  }
  return false;
}

}  // namespace zarn::host
