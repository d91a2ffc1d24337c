/*
 * Turns a ConnectFailure into the text shown to the user: a fixed class word, then a detail that
 * two classes replace with fixed text.
 */
#include "connection/connect/connect_failure.hpp"

namespace zarn::host::connect {

std::string_view connect_failure_word(ConnectFailure::Kind kind) {
  using Kind = ConnectFailure::Kind;
  switch (kind) {
    case Kind::DnsFailed:
      return "dns-failed";
    case Kind::ProxyFailed:
      return "proxy-failed";
    case Kind::ProxyAuthRequired:
      return "proxy-auth-required";
    case Kind::TlsFailed:
      return "tls-failed";
    case Kind::ConnectTimeout:
      return "connect-timeout";
    case Kind::ConnectFailed:
      return "connect-failed";
  }
  // Reached only for a value outside the enumerators, which then reads as a plain connect failure.
  return "connect-failed";
}

std::string connect_failure_detail(const ConnectFailure& failure) {
  switch (failure.kind) {
    case ConnectFailure::Kind::ProxyAuthRequired:
      return "proxy requires authentication";
    case ConnectFailure::Kind::ConnectTimeout:
      return "connect budget exhausted";
    // Every other class shows its own detail text, which may be empty.
    default:
      return failure.detail;
  }
}

std::string format_connect_failure(const ConnectFailure& failure) {
  std::string text(connect_failure_word(failure.kind));
  text += ": ";
  text += connect_failure_detail(failure);
  return text;
}

}  // namespace zarn::host::connect
