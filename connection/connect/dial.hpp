#pragma once

// The TCP connection a socket runs on: straight to the API host, or through an HTTP
// proxy's CONNECT tunnel. At most two addresses are tried, one of each IP family, the
// second after a 250 ms head start of the first (or at once when the first fails). The
// dial has no overall limit of its own: its callers bound it, and dropping it closes
// every socket it opened.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "connection/connect/connect_failure.hpp"
#include "connection/connect/route.hpp"
#include "runtime/asio.hpp"

namespace zarn::host::connect {

// The first address's head start before the other family's is tried too: the
// connection attempt delay RFC 8305 recommends, short enough that a dead first address
// costs little.
inline constexpr std::chrono::milliseconds kSecondAttemptDelay{250};
// One TCP connect attempt (to the host or the proxy): 5 s, so one silent address cannot
// use up the 20 s connect budget.
inline constexpr std::chrono::seconds kConnectAttemptLimit{5};

struct ConnectAttempt {
  asio::ip::tcp::endpoint address;
  std::chrono::milliseconds delay{0};  // from the start of the staggered connect
  bool operator==(const ConnectAttempt&) const = default;
};

using DialOutcome = std::expected<asio::ip::tcp::socket, ConnectFailure>;

// The first address at 0, then the first later address of the other family at 250 ms.
std::vector<ConnectAttempt> plan_connect_attempts(
    const std::vector<asio::ip::tcp::endpoint>& resolved);

// Runs the plan: the first connection wins and the other attempt is closed. Failures:
// ConnectFailed "<address>: <error>", ConnectTimeout for an attempt over `limit` (it does
// not replace a recorded ConnectFailed), DnsFailed "no addresses" for an empty plan.
[[nodiscard]] asio::awaitable<DialOutcome> connect_staggered(std::vector<ConnectAttempt> plan,
                                                             std::chrono::milliseconds limit);

// Opens the TCP connection to host:port over the route; through a proxy, the tunnel
// stands when this returns and no byte after the proxy's reply has been read.
//
// The connection comes back with TCP_NODELAY set: every write carries a whole message (an
// audio frame, the pause barrier's Ping), and the kernel must not hold a message's last
// small segment back until the previous one is acknowledged, which would make the call
// channel and a pause up to one round trip late. A failure to set it is logged at DEBUG
// and the connection goes on.
[[nodiscard]] asio::awaitable<DialOutcome> dial_route(const ConnectRoute& route, std::string host,
                                                      std::uint16_t port);

}  // namespace zarn::host::connect
