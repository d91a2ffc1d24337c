/*
 * Connects one capture to the API server as a single awaitable chain. connect_server_socket first
 * builds the upgrade request from the capture's token, handle and telemetry identity, and returns
 * a fault in it before any socket is opened. dial_and_upgrade then resolves a route, dials it,
 * runs TLS and performs the WebSocket upgrade. Each stage's failure becomes a DisconnectReason and
 * ends the chain at once. Two kConnectBudget timeouts are nested: one around route plus dial, and
 * one around the whole dial_and_upgrade. Either one passing gives the same ConnectTimeout reason.
 */
#include "connection/server_socket/dial_and_upgrade.hpp"

#include <utility>

#include "connection/connect/dial.hpp"
#include "connection/connect/route_cache.hpp"
#include "connection/server_socket/close_reasons.hpp"
#include "connection/server_socket/identity.hpp"
#include "connection/tls/tls_handshake.hpp"
#include "connection/ws/socket_url.hpp"
#include "core/log.hpp"
#include "runtime/async_wait.hpp"

namespace zarn::host::server_socket {

namespace {

// Both budgets report through this helper, so a timeout reads the same whichever layer hit it. The
// failure's second member is left default-constructed.
std::unexpected<DisconnectReason> budget_exhausted() {
  return std::unexpected(connect_failure_reason(
      connect::ConnectFailure{connect::ConnectFailure::Kind::ConnectTimeout, {}}));
}

// Route, then TCP or the proxy tunnel.
[[nodiscard]] asio::awaitable<connect::DialOutcome> connect_stage(runtime::BlockingPool& pool,
                                                                  std::string host,
                                                                  std::uint16_t port) {
  // The route is resolved before the log line so that the "dialling" message can show it.
  connect::ConnectRoute route = co_await connect::resolve_proxy_route(pool, host);
  ZARN_INFO(connect::kConnectLogTarget, "dialling", core::log::debug("host", host),
            core::log::display("route", connect::format_connect_route(route)));
  // dial_route's outcome is returned unchanged; the caller tells a failed dial apart from an
  // expired budget.
  co_return co_await connect::dial_route(route, host, port);
}

}  // namespace

asio::awaitable<SocketOutcome> dial_and_upgrade(runtime::BlockingPool& pool,
                                                ws::UpgradeRequest request,
                                                const ServerEndpoint& endpoint,
                                                std::uint16_t port) {
  // with_timeout gives nullopt when the budget passes, otherwise the stage's own expected, so two
  // layers are unwrapped below. The outer budget in connect_server_socket also covers TLS and the
  // upgrade: a dial taking 15 s leaves them about 5 s.
  std::optional<connect::DialOutcome> dialled =
      co_await runtime::with_timeout(kConnectBudget, connect_stage(pool, endpoint.host, port));
  if (!dialled) co_return budget_exhausted();
  if (!*dialled) co_return std::unexpected(connect_failure_reason(dialled->error()));

  // The same host names both the dialled server and the TLS server name. The connected stream is
  // moved in and owned by the TLS session from here on.
  tls::TlsOutcome session = co_await tls::tls_handshake(pool, std::move(**dialled), endpoint.host);
  if (!session) co_return std::unexpected(connect_failure_reason(session.error()));

  auto upgraded = co_await ws::upgrade_websocket(std::move(*session), request);
  // Upgrade failures use their own reason mapping, not connect_failure_reason.
  if (!upgraded) co_return std::unexpected(ws::upgrade_failure_reason(upgraded.error()));
  co_return std::move(*upgraded);
}

asio::awaitable<SocketOutcome> connect_server_socket(runtime::BlockingPool& pool,
                                                     ConnectRequest request) {
  IdentityInput identity{request.host_incarnation, request.mic_name, request.softphone_name,
                         request.softphone_found};
  auto built = ws::build_socket_request(
      request.endpoint,
      ws::SocketRequestInput{std::move(request.token), request.capture, kProtocolNumber,
                             collect_telemetry_identity(identity),
                             std::move(request.earlier_tokens)});
  // A request fault is returned as built, so nothing has touched the network yet.
  if (!built) co_return std::unexpected(std::move(built.error()));

  // default_port takes "is secure", the inverse of insecure: a ws endpoint without a port dials
  // 80, a wss one dials 443.
  const std::uint16_t port =
      request.endpoint.port.value_or(ws::default_port(!request.endpoint.insecure));
  std::optional<SocketOutcome> outcome = co_await runtime::with_timeout(
      kConnectBudget, dial_and_upgrade(pool, std::move(*built), request.endpoint, port));
  if (!outcome) co_return budget_exhausted();
  co_return std::move(*outcome);
}

}  // namespace zarn::host::server_socket
