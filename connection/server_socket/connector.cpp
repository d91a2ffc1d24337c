/*
 * Provides the network ServerConnector: each socket request becomes a ConnectionTask whose open
 * step dials and upgrades through the runtime's blocking pool, and the task is spawned on that
 * same runtime.
 */
#include "connection/server_socket/connector.hpp"

#include <utility>

#include "connection/server_socket/connection_task.hpp"
#include "connection/server_socket/dial_and_upgrade.hpp"

namespace zarn::host::server_socket {

namespace {

class NetworkServerConnector final : public ServerConnector {
 public:
  explicit NetworkServerConnector(runtime::Runtime& runtime) : runtime_(runtime) {}

  runtime::JoinHandle<void> spawn_socket_task(ConnectRequest request,
                                              SocketTaskEnds ends) override {
    // Host and capture are copied out before the request is moved into the open lambda.
    std::string host = request.endpoint.host;
    std::string capture = request.capture;
    // The pool is captured by pointer into the runtime, so the runtime must outlive every task it
    // spawns.
    OpenSocket open = [pool = &runtime_.blocking_pool(), request = std::move(request)]() {
      return connect_server_socket(*pool, request);
    };
    return runtime_.spawn(run_server_connection(
        ConnectionTask{std::move(host), std::move(capture), std::move(ends), std::move(open)}));
  }

 private:
  runtime::Runtime& runtime_;
};

}  // namespace

std::shared_ptr<ServerConnector> make_server_connector(runtime::Runtime& runtime) {
  return std::make_shared<NetworkServerConnector>(runtime);
}

}  // namespace zarn::host::server_socket
