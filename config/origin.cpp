/*
 * Decides which web origins may reach the host. load_allowed_origins takes the first non-empty
 * pattern list from the environment, the machine registry or the packaged default. origin_allowed
 * splits an origin at its first "://". A chrome-extension origin is matched exactly after a
 * 32-letter ID check, and an http or https origin must pass a strict host-and-port parse before it
 * is compared with each pattern. Only three pattern texts act as wildcards; every other pattern
 * must equal the origin byte for byte.
 */
#include "config/origin.hpp"

#include <optional>

#include "config/tavrel_registry.hpp"
#include "core/config_text.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/web_ports.hpp"
#include "platform/api/env.hpp"

namespace zarn::host {

// Split on commas and trimmed only when neither the environment nor the registry gives a non-empty
// list.
const std::string_view kDefaultOrigins =
    "https://app.tavrel.example,https://portal.tavrel.example,"
    "https://app-qa.tavrel.example,https://portal-qa.tavrel.example,"
    "https://*.preview.tavrel.example,http://localhost:*,http://127.0.0.1:*,"
    "chrome-extension://hkdapmfbjoncgleihkdapmfbjoncglei";

namespace {

constexpr std::string_view kTarget = "tavrel_host::origin";
constexpr std::size_t kExtensionIdLength = 32;

// The views point into the text given to origin_allowed, so they last only as long as it does.
struct HttpOrigin {
  std::string_view scheme;
  std::string_view host;
  std::optional<std::uint16_t> port;
};

// No '/', '?', '@' or other byte passes, so an origin with a path, a trailing slash or user info
// is refused.
bool is_origin_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == ':';
}

// Each dot-separated label must be non-empty and must not begin or end with '-': "a.b" passes,
// while "a..b", "a.b." and "-a.b" fail.
bool labels_valid(std::string_view host) {
  std::size_t start = 0;
  while (true) {
    const auto dot = host.find('.', start);
    const auto label = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::optional<HttpOrigin> parse_http_origin(std::string_view scheme, std::string_view rest) {
  if (rest.empty()) return std::nullopt;
  for (const char c : rest) {
    if (!is_origin_byte(c)) return std::nullopt;
  }
  HttpOrigin origin{scheme, rest, std::nullopt};
  if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
    origin.host = rest.substr(0, colon);
    const auto port = core::parse_u16_decimal(rest.substr(colon + 1));
    // Port 0 is refused as well as text the decimal parser rejects.
    if (!port || *port == 0) return std::nullopt;
    origin.port = *port;
  }
  if (!labels_valid(origin.host)) return std::nullopt;
  return origin;
}

// The two http wildcards admit any port on their exact host. The preview wildcard admits an https
// host with at least one label before the suffix and either no port or port 443, so a host equal
// to the suffix without its leading dot is refused.
bool pattern_admits(std::string_view pattern, std::string_view origin_text, const HttpOrigin& o) {
  if (pattern == origin_text) return true;
  if (o.scheme == "http") {
    if (pattern == "http://localhost:*" && o.host == "localhost") return true;
    if (pattern == "http://127.0.0.1:*" && o.host == "127.0.0.1") return true;
    return false;
  }
  return pattern == kPreviewWildcard && (!o.port || *o.port == core::kHttpsPort) &&
         o.host.size() > kPreviewSuffix.size() && o.host.ends_with(kPreviewSuffix);
}

bool extension_allowed(const std::vector<std::string>& patterns, std::string_view origin,
                       std::string_view id) {
  // The ID must be exactly 32 letters from 'a' through 'p'; a trailing slash on the origin makes
  // it 33 and fails here.
  if (id.size() != kExtensionIdLength) return false;
  for (const char c : id) {
    if (c < 'a' || c > 'p') return false;
  }
  for (std::string_view pattern : patterns) {
    // A pattern may end in one slash, but the origin itself may not.
    if (pattern.ends_with('/')) pattern.remove_suffix(1);
    if (pattern == origin) return true;
  }
  return false;
}

}  // namespace

AllowedOrigins load_allowed_origins() {
  const auto env = platform::env_text("ZARN_TAVREL_ORIGINS");
  // The registry is read even when the environment list wins; a failed registry read falls through
  // to the default.
  auto registry = read_tavrel_multi_string("Origins");

  if (env) {
    if (auto items = core::split_trimmed_list(*env); !items.empty()) {
      return {std::move(items), AllowlistSource::Env};
    }
    ZARN_WARN(kTarget, "ZARN_TAVREL_ORIGINS has no entries; using the next source");
  }
  if (registry) {
    std::vector<std::string> items;
    for (const auto& s : *registry) {
      if (const auto trimmed = core::trim(s); !trimmed.empty()) items.emplace_back(trimmed);
    }
    if (!items.empty()) return {std::move(items), AllowlistSource::Registry};
    ZARN_WARN(kTarget,
              "the Origins registry value has no entries; using the packaged default origins");
  }
  return {core::split_trimmed_list(kDefaultOrigins), AllowlistSource::Default};
}

bool origin_allowed(const std::vector<std::string>& patterns, std::string_view origin) {
  const auto separator = origin.find("://");
  if (separator == std::string_view::npos) return false;
  const auto scheme = origin.substr(0, separator);
  const auto rest = origin.substr(separator + 3);
  if (scheme == "chrome-extension") return extension_allowed(patterns, origin, rest);
  if (scheme != "http" && scheme != "https") return false;
  const auto parsed = parse_http_origin(scheme, rest);
  if (!parsed) return false;
  for (const auto& pattern : patterns) {
    if (pattern_admits(pattern, origin, *parsed)) return true;
  }
  return false;
}

}  // namespace zarn::host
