#pragma once

// The task that owns one capture's WebSocket: it connects, tells the session that the
// socket was admitted, carries the capture's outbound items to the server through the
// privacy gate while it answers the server's frames, and ends by offering the reason.

#include <expected>
#include <functional>
#include <string>

#include "connection/session_contract.hpp"
#include "connection/ws/ws_client.hpp"
#include "runtime/asio.hpp"

namespace zarn::host::server_socket {

// How long the task waits for room for its Admitted event: a session that takes no
// event for that long does not wait for this socket, which is dropped unannounced.
inline constexpr std::chrono::milliseconds kAdmitLimit{500};
// The whole drain at the end (queued items, then the close handshake): 1 s, inside the
// 1.5 s a stopped capture gives its socket to end.
inline constexpr std::chrono::seconds kDrainLimit{1};

// Opens the socket: the dial and upgrade of the real connector, a scripted peer in tests.
using OpenSocket = std::function<asio::awaitable<std::expected<ws::WsClient, DisconnectReason>>()>;

struct ConnectionTask {
  std::string host;     // the API host, for the log
  std::string capture;  // the capture handle, for the log
  SocketTaskEnds ends;
  OpenSocket open;
};

// Runs until the socket has ended and its reason was offered (none when the session let
// go of its events before admission). Log target "tavrel_host::ws".
asio::awaitable<void> run_server_connection(ConnectionTask task);

}  // namespace zarn::host::server_socket
