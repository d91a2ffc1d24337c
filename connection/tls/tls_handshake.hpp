#pragma once

// The TLS session with the API host over an open TCP connection (direct or a proxy
// tunnel), as the byte transport the WebSocket runs on. The certificate check blocks, so
// it runs on the blocking pool: two handshakes at once never stall the runtime's workers.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "connection/connect/connect_failure.hpp"
#include "connection/net/transport.hpp"
#include "runtime/asio.hpp"
#include "runtime/blocking_pool.hpp"

namespace zarn::host::tls {

using TlsOutcome = std::expected<std::unique_ptr<net::Transport>, connect::ConnectFailure>;

// Runs the client handshake over `socket` (moved in) with `host` as the server name.
// Every failure is TlsFailed: "invalid dns name", the configuration error chain, or the
// handshake's (or the certificate check's) text after token redaction; the socket is
// closed then. On success nothing has been written on the session. Dropping the
// operation closes the socket; a check already running on the pool runs on and its
// verdict is discarded.
[[nodiscard]] asio::awaitable<TlsOutcome> tls_handshake(runtime::BlockingPool& pool,
                                                        asio::ip::tcp::socket socket,
                                                        std::string host);

}  // namespace zarn::host::tls
