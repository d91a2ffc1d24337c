#include "connection/connect/winhttp_list.hpp"

#include <string>
#include <vector>

#include "connection/connect/proxy_address.hpp"
#include "core/text.hpp"

namespace zarn::host::connect {
namespace {

constexpr std::uint16_t kListDefaultPort = 80;

// The non-empty trimmed entries of a list split at any of `separators`.
std::vector<std::string_view> entries(std::string_view list, std::string_view separators) {
  std::vector<std::string_view> found;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find_first_of(separators, start), list.size());
    const std::string_view entry = core::trim(list.substr(start, end - start));
    if (!entry.empty()) found.push_back(entry);
    start = end + 1;
  }
  return found;
}

// "*" matches any run of characters, including none; every other character itself.
bool wildcard_matches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool bypass_entry_matches(std::string_view entry, const std::string& host) {
  if (core::ascii_lower(entry) == "<local>") {
    return host.find_first_of(".:") == std::string::npos;
  }
  if (entry.starts_with('<')) return false;
  if (const std::size_t scheme_end = entry.find("://"); scheme_end != std::string_view::npos) {
    entry.remove_prefix(scheme_end + 3);
  }
  return wildcard_matches(core::ascii_lower(entry), host);
}

}  // namespace

std::optional<ProxyEndpoint> pick_https_proxy(std::string_view list) {
  std::optional<ProxyEndpoint> fallback;
  for (const std::string_view entry : entries(list, "\t\n\r ;")) {
    if (const std::size_t equals = entry.find('='); equals != std::string_view::npos) {
      if (core::ascii_lower(entry.substr(0, equals)) == "https") {
        return parse_proxy_url(entry.substr(equals + 1), kListDefaultPort);
      }
      continue;
    }
    if (!fallback) fallback = parse_proxy_url(entry, kListDefaultPort);
  }
  return fallback;
}

bool bypass_list_matches(std::string_view list, std::string_view host) {
  const std::string wanted = core::ascii_lower(host);
  for (const std::string_view entry : entries(list, "\t\n\r ,;")) {
    if (bypass_entry_matches(entry, wanted)) return true;
  }
  return false;
}

}  // namespace zarn::host::connect
