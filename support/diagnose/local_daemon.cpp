/*
 * Self-tests a local daemon over loopback and writes the outcome into the report.
 * local_port_in_use tells whether the port is taken, and probe_origin turns the first usable
 * allowlist pattern into a concrete Origin header. query_local_daemon connects, sends the
 * WebSocket upgrade with that origin, sends one masked "status" text frame once DaemonReplyReader
 * sees the upgrade accepted, and takes the reader's verdict. add_daemon_status then folds the port
 * state and any reply into the report. The query has no deadline of its own, so the caller must
 * bound it.
 */
#include "support/diagnose/local_daemon.hpp"

#include <array>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "connection/ws/frame_writer.hpp"
#include "connection/ws/handshake_key.hpp"
#include "connection/ws/socket_url.hpp"
#include "connection/ws/upgrade_request.hpp"
#include "platform/api/port_probe.hpp"
#include "support/diagnose/daemon_reply.hpp"

namespace zarn::host::diagnose {
namespace {

using asio::ip::tcp;

constexpr std::string_view kLocalhostAnyPort = "http://localhost:*";
constexpr std::string_view kLoopbackAnyPort = "http://127.0.0.1:*";
constexpr std::string_view kExtensionScheme = "chrome-extension://";
// The port of a loopback probe origin; fixed, whatever port the daemon is configured on.
constexpr std::string_view kProbeOriginPort = "17373";
constexpr std::string_view kStatusMessage = "status";
constexpr std::string_view kLoopbackNote =
    "occupancy and protocol response do not authenticate local process identity";

// The origin a pattern stands for when the self-test acts as a page it admits.
std::string candidate_origin(std::string_view pattern) {
  if (pattern == kPreviewWildcard) {
    std::string origin(pattern);
    origin.replace(origin.find('*'), 1, "diagnose");
    return origin;
  }
  if (pattern == kLocalhostAnyPort || pattern == kLoopbackAnyPort) {
    return fmt::format("{}{}", pattern.substr(0, pattern.size() - 1), kProbeOriginPort);
  }
  if (pattern.size() >= kExtensionScheme.size() && pattern.starts_with(kExtensionScheme) &&
      pattern.ends_with('/')) {
    return std::string(pattern.substr(0, pattern.size() - 1));
  }
  // Any other pattern is tried as written.
  return std::string(pattern);
}

// Gives none when the URL does not parse or the origin cannot be a header value, so such an origin
// never reaches the request bytes.
std::optional<ws::UpgradeRequest> daemon_request(std::uint16_t port, const std::string& origin) {
  auto url = ws::parse_socket_url(fmt::format("ws://127.0.0.1:{}/tavrel", port));
  if (!url || !ws::is_valid_header_value(origin)) return std::nullopt;
  ws::UpgradeRequest request = ws::handshake_request(std::move(*url), ws::random_handshake_key());
  request.headers.emplace_back("origin", origin);
  return request;
}

// A completion token that stores failures in `error` instead of throwing, so each step can end the
// query with no reply.
auto into(std::error_code& error) {
  return asio::redirect_error(asio::use_awaitable, error);
}

asio::awaitable<bool> send(tcp::socket& socket, std::string_view bytes) {
  std::error_code error;
  co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), into(error));
  co_return !error;
}

// The one message, a masked text frame.
asio::awaitable<bool> send_status(tcp::socket& socket) {
  const std::string_view message = kStatusMessage;
  // A client frame must be masked, so each frame gets a fresh random key; an encoding failure
  // means no message is sent and no reply is taken.
  auto frame = ws::encode_frame(
      ws::Opcode::Text,
      std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()),
      ws::random_mask_key());
  if (!frame) co_return false;
  co_return co_await send(
      socket, std::string_view(reinterpret_cast<const char*>(frame->data()), frame->size()));
}

// In these two states the reader still needs bytes; any other state is final and ends the read
// loop.
bool reading(const DaemonReplyReader& reader) {
  return reader.state() == DaemonReplyReader::State::Upgrading ||
         reader.state() == DaemonReplyReader::State::Reading;
}

// Reads until the reader knows the outcome, sending the one message once upgraded. No
// byte is read after the message.
asio::awaitable<std::optional<nlohmann::json>> exchange(tcp::socket& socket,
                                                        const ws::UpgradeRequest& request) {
  if (!co_await send(socket, request.bytes())) co_return std::nullopt;
  // The reader checks the server's accept value against the one expected for the key this request
  // carried.
  DaemonReplyReader reader(ws::expected_accept(request.key));
  std::array<std::uint8_t, 4096> buffer{};
  while (reading(reader)) {
    std::error_code error;
    const std::size_t count = co_await socket.async_read_some(asio::buffer(buffer), into(error));
    // Any read error, end of stream included, is reported to the reader so it can settle on a
    // final state; the count is then ignored.
    if (error) reader.end_of_stream();
    std::span<const std::uint8_t> arrived(buffer.data(), error ? 0 : count);
    while (!arrived.empty() && reading(reader)) {
      const bool upgrading = reader.state() == DaemonReplyReader::State::Upgrading;
      // feed returns how many bytes it consumed; the rest of this read is fed next, unless the
      // reader is already final, in which case it is never looked at.
      arrived = arrived.subspan(reader.feed(arrived));
      // The status frame goes out exactly at the switch from Upgrading to Reading, so it follows
      // an accepted upgrade and is sent once; bytes that came with the upgrade answer are fed
      // after it.
      if (upgrading && reader.state() == DaemonReplyReader::State::Reading &&
          !co_await send_status(socket)) {
        co_return std::nullopt;
      }
    }
  }
  co_return reader.reply();
}

}  // namespace

bool local_port_in_use(std::uint16_t port) {
  if (port == 0) return false;  // binding port 0 picks a free port
  asio::io_context context;
  tcp::acceptor listener(context);
  std::error_code error;
  listener.open(tcp::v4(), error);
  if (error) return false;
  // Where the platform calls for it, address reuse is set so that a port held only by connections
  // in TIME_WAIT binds and reads as free; only a live listener should fail the bind.
  if (platform::occupancy_bind_reuses_address()) {
    listener.set_option(asio::socket_base::reuse_address(true), error);
  }
  listener.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), error);
  if (!error) listener.listen(asio::socket_base::max_listen_connections, error);
  // Only address_in_use from bind or listen counts; success or any other failure reads as free.
  // The listener closes when it leaves scope.
  return error == asio::error::address_in_use;
}

std::optional<std::string> probe_origin(const AllowedOrigins& origins) {
  // Patterns are tried in allowlist order, and the first concrete origin the allowlist admits
  // wins.
  for (const std::string& pattern : origins.patterns) {
    std::string origin = candidate_origin(pattern);
    if (origin_allowed(origins.patterns, origin)) return origin;
  }
  return std::nullopt;
}

asio::awaitable<std::optional<nlohmann::json>> query_local_daemon(std::uint16_t port,
                                                                  const AllowedOrigins& origins) {
  const std::optional<std::string> origin = probe_origin(origins);
  // Without an admitted origin, no connection is opened at all.
  if (!origin) co_return std::nullopt;
  const std::optional<ws::UpgradeRequest> request = daemon_request(port, *origin);
  if (!request) co_return std::nullopt;

  tcp::socket socket(co_await asio::this_coro::executor);
  std::error_code error;
  co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), into(error));
  if (error) co_return std::nullopt;
  std::optional<nlohmann::json> reply = co_await exchange(socket, *request);
  // Dropped without a closing handshake.
  socket.close(error);
  co_return reply;
}

void add_daemon_status(nlohmann::json& report, std::optional<std::uint16_t> port, bool bound,
                       const nlohmann::json* reply) {
  // Null when there is no reply, the reply is not an object, or the key is absent.
  auto member = [reply](const char* key) {
    if (reply == nullptr || !reply->is_object()) return nlohmann::json(nullptr);
    const auto found = reply->find(key);
    return found == reply->end() ? nlohmann::json(nullptr) : *found;
  };
  // Each of these keys is overwritten, with null when there is no reply, so a value already in the
  // report under the same name, such as a "state", never survives; other reply members are not
  // copied.
  for (const char* key : {"incarnation", "session_id", "capture", "state", "last_handoff_at",
                          "recording", "last_failure"}) {
    report[key] = member(key);
  }
  // A reply wins over the bind result. For example, port 4000 bound with no reply gives
  // "port-busy-or-unresponsive", and a free port gives "unbound".
  const char* state = reply != nullptr ? "daemon-responsive"
                      : bound          ? "port-busy-or-unresponsive"
                                       : "unbound";
  report["loopback"] = {{"address", "127.0.0.1"},
                        {"bound", bound},
                        {"note", std::string(kLoopbackNote)},
                        {"port", port ? nlohmann::json(*port) : nlohmann::json(nullptr)},
                        {"recent_rejections", member("loopback_rejections")},
                        {"state", state}};
}

}  // namespace zarn::host::diagnose
