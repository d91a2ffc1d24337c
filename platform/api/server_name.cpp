/*
 * Classifies a TLS server name by trying it first as an IPv4 or IPv6 address through asio, then as
 * a DNS name checked label by label. Text that passes neither check gets no kind.
 */
#include "platform/api/server_name.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include "runtime/asio.hpp"

namespace zarn::platform {
namespace {

bool is_ip_address(std::string_view name) {
  std::error_code error;
  asio::ip::make_address(std::string(name), error);
  return !error;
}

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_dns_label(std::string_view label) {
  return !label.empty() && label.size() <= 63 && label.front() != '-' && label.back() != '-' &&
         std::ranges::all_of(label, is_label_char);
}

bool is_dns_name(std::string_view name) {
  // One final dot is dropped before the length check, so "a.b." is judged as "a.b". "." becomes
  // empty and fails.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::string_view last;
  while (true) {
    const std::size_t dot = name.find('.');
    last = name.substr(0, dot);
    if (!is_dns_label(last)) return false;
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  // A last label that is all digits, as in "10.0.0", is rejected, so incomplete IPv4 text never
  // passes as a DNS name.
  return !std::ranges::all_of(last, is_digit);
}

}  // namespace

std::optional<ServerNameKind> classify_server_name(std::string_view name) {
  if (is_ip_address(name)) return ServerNameKind::Ip;
  if (is_dns_name(name)) return ServerNameKind::Dns;
  return std::nullopt;
}

}  // namespace zarn::platform
