#pragma once

// The local daemon self-test and the report's loopback section. A reply shows only that
// some local process answered with the daemon's protocol, never which process it was.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "config/origin.hpp"
#include "runtime/asio.hpp"

namespace zarn::host::diagnose {

// The caller's limit on query_local_daemon.
inline constexpr std::chrono::seconds kDaemonQueryLimit{1};

// Binds a listener to 127.0.0.1:port and closes it at once: true when the bind failed
// because the address is in use; any other failure counts as free.
bool local_port_in_use(std::uint16_t port);

// The origin the self-test sends: the first pattern of the allowlist that, made concrete,
// the allowlist admits; none when no pattern gives one.
std::optional<std::string> probe_origin(const AllowedOrigins& origins);

// Connects to ws://127.0.0.1:<port>/tavrel as a page would, sends the one text message
// "status" and reads one message: the daemon's status object, or none for anything else.
// No deadline of its own: the caller races it against kDaemonQueryLimit.
asio::awaitable<std::optional<nlohmann::json>> query_local_daemon(std::uint16_t port,
                                                                  const AllowedOrigins& origins);

// Copies the daemon members of the reply (null without one) into the report and sets its
// "loopback" section.
void add_daemon_status(nlohmann::json& report, std::optional<std::uint16_t> port, bool bound,
                       const nlohmann::json* reply);

}  // namespace zarn::host::diagnose
