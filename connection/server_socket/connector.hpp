#pragma once

// The server connector of the host: each socket task dials the API server and runs the
// connection on the runtime.

#include <memory>

#include "connection/session_contract.hpp"
#include "runtime/runtime.hpp"

namespace zarn::host::server_socket {

// `runtime` must outlive the connector and every task it spawned.
std::shared_ptr<ServerConnector> make_server_connector(runtime::Runtime& runtime);

}  // namespace zarn::host::server_socket
