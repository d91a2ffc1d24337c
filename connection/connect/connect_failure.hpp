#pragma once

// Why a dial, a TLS handshake or the connect budget failed: a class and, for four of
// the classes, a detail text.

#include <cstdint>
#include <string>
#include <string_view>

namespace zarn::host::connect {

struct ConnectFailure {
  enum class Kind : std::uint8_t {
    DnsFailed,
    ProxyFailed,
    ProxyAuthRequired,  // no detail
    TlsFailed,
    ConnectTimeout,  // no detail
    ConnectFailed,
  };
  Kind kind = Kind::ConnectFailed;
  std::string detail;

  [[nodiscard]] static ConnectFailure proxy_failed(std::string detail) {
    return ConnectFailure{Kind::ProxyFailed, std::move(detail)};
  }

  bool operator==(const ConnectFailure&) const = default;
};

// The class word shown to the user: "dns-failed", "proxy-failed", ...
std::string_view connect_failure_word(ConnectFailure::Kind kind);

// The detail as shown: the fixed texts "proxy requires authentication" and "connect
// budget exhausted" for the two classes without one.
std::string connect_failure_detail(const ConnectFailure& failure);

// The display text: the class word, ": " and the detail.
std::string format_connect_failure(const ConnectFailure& failure);

}  // namespace zarn::host::connect
