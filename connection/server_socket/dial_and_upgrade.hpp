#pragma once

// The one road from a capture to the API server: the upgrade request is built and
// checked before anything touches the network, then route, TCP (or tunnel), TLS and the
// WebSocket upgrade run under the 20-second connect budget.

#include <chrono>
#include <cstdint>
#include <expected>

#include "connection/session_contract.hpp"
#include "connection/ws/upgrade_request.hpp"
#include "connection/ws/ws_client.hpp"
#include "runtime/asio.hpp"
#include "runtime/blocking_pool.hpp"

namespace zarn::host::server_socket {

// The whole dial (route, TCP or tunnel, TLS, upgrade), as the server protocol fixes it;
// past it the socket ends with "connect budget exhausted".
inline constexpr std::chrono::seconds kConnectBudget{20};
// The protocol version the upgrade names.
inline constexpr std::uint32_t kProtocolNumber = 2;

using SocketOutcome = std::expected<ws::WsClient, DisconnectReason>;

// Route, TCP or tunnel (its own 20 s budget), TLS with `endpoint.host` as the server
// name, then the upgrade. Logs INFO "dialling" once, before any TCP connect.
[[nodiscard]] asio::awaitable<SocketOutcome> dial_and_upgrade(runtime::BlockingPool& pool,
                                                              ws::UpgradeRequest request,
                                                              const ServerEndpoint& endpoint,
                                                              std::uint16_t port);

// Builds the request of one capture (its faults end it before any connection) and runs
// dial_and_upgrade to the HTTPS port (or the endpoint's port when set) within 20 s of the
// request being ready; the budget passing gives Connect ConnectTimeout.
[[nodiscard]] asio::awaitable<SocketOutcome> connect_server_socket(runtime::BlockingPool& pool,
                                                                   ConnectRequest request);

}  // namespace zarn::host::server_socket
