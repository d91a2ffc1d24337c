#include "connection/connect/proxy_address.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include "core/text.hpp"

namespace zarn::host::connect {
namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// A host is never empty, is UTF-8, and holds nothing invisible: no Unicode white space
// (U+0085, U+00A0 and U+2028 as much as a blank), no control character (C0, DEL, C1) and
// no format character (U+200B, U+FEFF, the bidirectional controls, ...). Such a text
// cannot name a proxy: a reader cannot see it in a log or a report line, it must not
// reach a request line, and white space at the end of a host written without brackets
// would be trimmed away when the text is read back.
bool is_usable_host(std::string_view host) {
  if (host.empty()) return false;
  for (std::size_t i = 0; i < host.size();) {
    const core::Utf8Step step = core::decode_utf8_at(host, i);
    if (!step.valid || core::is_white_space(step.code_point) || core::is_control(step.code_point) ||
        core::is_format(step.code_point)) {
      return false;
    }
    i += step.length;
  }
  return true;
}

std::optional<ProxyEndpoint> make_endpoint(std::string_view host, std::uint16_t port) {
  if (!is_usable_host(host)) return std::nullopt;
  return ProxyEndpoint{core::ascii_lower(host), port};
}

std::optional<ProxyEndpoint> parse_bracketed(std::string_view text, std::uint16_t default_port) {
  const std::size_t close = text.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view host = text.substr(1, close - 1);
  const std::string_view rest = text.substr(close + 1);
  if (rest.empty()) return make_endpoint(host, default_port);
  if (rest.front() != ':') return std::nullopt;
  const auto port = parse_port(rest.substr(1));
  if (!port) return std::nullopt;
  return make_endpoint(host, *port);
}

}  // namespace

std::optional<ProxyEndpoint> parse_host_port(std::string_view text, std::uint16_t default_port) {
  text = core::trim(text);
  if (text.starts_with('[')) return parse_bracketed(text, default_port);
  const auto colons = std::count(text.begin(), text.end(), ':');
  if (colons >= 2) return make_endpoint(text, default_port);
  if (colons == 0) return make_endpoint(text, default_port);
  const std::size_t colon = text.find(':');
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  return make_endpoint(text.substr(0, colon), *port);
}

std::optional<ProxyEndpoint> parse_proxy_url(std::string_view text, std::uint16_t default_port) {
  text = core::trim(text);
  if (const std::size_t scheme_end = text.find("://"); scheme_end != std::string_view::npos) {
    if (core::ascii_lower(text.substr(0, scheme_end)) != "http") return std::nullopt;
    text.remove_prefix(scheme_end + 3);
  }
  text = text.substr(0, text.find_first_of("#/?"));
  if (const std::size_t at = text.rfind('@'); at != std::string_view::npos) {
    text.remove_prefix(at + 1);
  }
  return parse_host_port(text, default_port);
}

}  // namespace zarn::host::connect
