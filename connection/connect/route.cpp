/*
 * Formats routes for logs and tests, and decides whether a host names the local machine.
 * is_loopback_host strips brackets, then tries the name localhost, a strict dotted IPv4 address
 * and an IPv6 address in turn. The two parsers accept only the exact text forms their comments
 * give and return the numeric address.
 */
#include "connection/connect/route.hpp"

#include <array>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "core/text.hpp"

namespace zarn::host::connect {
namespace {

// ASCII digits only, independent of locale.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Four decimal octets 0..255 without leading zeros.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  std::array<std::uint8_t, 4> octets{};
  for (std::size_t i = 0; i < octets.size(); ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t length = 0;
    while (length < text.size() && is_digit(text[length])) ++length;
    if (length == 0 || length > 3 || (length > 1 && text.front() == '0')) return std::nullopt;
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + length, value);
    if (value > 255) return std::nullopt;
    octets[i] = static_cast<std::uint8_t>(value);
    text.remove_prefix(length);
  }
  // Text after the fourth octet, as in "1.2.3.4.5", makes the whole address invalid.
  if (!text.empty()) return std::nullopt;
  return octets;
}

// Groups of one to four hexadecimal digits separated by ":", one "::" at most, an IPv4
// address in place of the last two groups; no zone.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view text) {
  // Groups before "::" go to head and those after it go to tail. The tail is later right-aligned,
  // so the groups between stay zero.
  std::array<std::uint16_t, 8> head{};
  std::array<std::uint16_t, 8> tail{};
  std::size_t head_count = 0;
  std::size_t tail_count = 0;
  bool compressed = false;
  if (text.starts_with("::")) {
    compressed = true;
    text.remove_prefix(2);
  }
  while (!text.empty()) {
    auto& groups = compressed ? tail : head;
    auto& count = compressed ? tail_count : head_count;
    // Checked before each group, so a ninth group is refused.
    if (head_count + tail_count >= 8) return std::nullopt;
    std::size_t length = 0;
    while (length < text.size() && is_hex_digit(text[length])) ++length;
    if (length < text.size() && text[length] == '.') {
      // An embedded IPv4 address ends the text.
      if (head_count + tail_count > 6) return std::nullopt;
      const auto v4 = parse_ipv4(text);
      if (!v4) return std::nullopt;
      groups[count++] = static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]);
      groups[count++] = static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]);
      text = {};
      break;
    }
    if (length == 0 || length > 4) return std::nullopt;
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + length, value, 16);
    groups[count++] = static_cast<std::uint16_t>(value);
    text.remove_prefix(length);
    if (text.empty()) break;
    if (text.starts_with("::")) {
      if (compressed) return std::nullopt;
      compressed = true;
      text.remove_prefix(2);
    } else if (text.front() == ':') {
      text.remove_prefix(1);
      // A single trailing colon, as in "1::2:", is refused.
      if (text.empty()) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  const std::size_t total = head_count + tail_count;
  // "::" must stand for at least one zero group, so with it at most seven groups may be written.
  // "::1" gives head_count 0 and tail_count 1, so address[7] = 1.
  if (compressed ? total > 7 : total != 8) return std::nullopt;
  std::array<std::uint16_t, 8> address{};
  for (std::size_t i = 0; i < head_count; ++i) address[i] = head[i];
  for (std::size_t i = 0; i < tail_count; ++i) address[8 - tail_count + i] = tail[i];
  return address;
}

}  // namespace

std::string format_authority(std::string_view host, std::uint16_t port) {
  // Any colon marks IPv6, so the host gets brackets: ("fd00::5", 80) becomes "[fd00::5]:80".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string format_connect_route(const ConnectRoute& route) {
  if (const auto* proxy = std::get_if<ProxyEndpoint>(&route)) {
    return "proxy " + format_authority(proxy->host, proxy->port);
  }
  return "direct";
}

bool is_loopback_host(std::string_view host) {
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  if (core::ascii_lower(host) == "localhost") return true;
  if (const auto v4 = parse_ipv4(host)) return (*v4)[0] == 127;
  if (const auto v6 = parse_ipv6(host)) {
    constexpr std::array<std::uint16_t, 8> kLoopback = {0, 0, 0, 0, 0, 0, 0, 1};
    return *v6 == kLoopback;
  }
  return false;
}

}  // namespace zarn::host::connect
