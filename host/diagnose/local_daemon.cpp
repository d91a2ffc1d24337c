/*
 * Daemon probing that finds nothing: the port is reported free, no origin is chosen and the query
 * yields no reply. add_daemon_status therefore fills the report with null daemon fields and a
 * loopback section whose contents depend only on port and bound.
 */
#include "host/diagnose/local_daemon.hpp"

namespace zarn::host::diagnose {

bool local_port_in_use(std::uint16_t /*port*/) {
  return false;
}

std::optional<std::string> probe_origin(const AllowedOrigins& /*origins*/) {
  return std::nullopt;
}

asio::awaitable<std::optional<nlohmann::json>> query_local_daemon(
    std::uint16_t /*port*/, const AllowedOrigins& /*origins*/) {
  co_return std::nullopt;
}

void add_daemon_status(nlohmann::json& report, std::optional<std::uint16_t> port, bool bound,
                       const nlohmann::json* /*reply*/) {
  // Each daemon field is written as null, so the report has these keys whether or not a reply
  // exists.
  for (const char* key : {"incarnation", "session_id", "capture", "state", "last_handoff_at",
                          "recording", "last_failure"}) {
    report[key] = nullptr;
  }
  // state is "port-busy-or-unresponsive" when bound is true and "unbound" otherwise, and port is
  // null when none is given.
  report["loopback"] = {{"address", "127.0.0.1"},
                        {"bound", bound},
                        {"note",
                         "occupancy and protocol response do not authenticate local "
                         "process identity"},
                        {"port", port ? nlohmann::json(*port) : nlohmann::json(nullptr)},
                        {"recent_rejections", nullptr},
                        {"state", bound ? "port-busy-or-unresponsive" : "unbound"}};
}

}  // namespace zarn::host::diagnose
