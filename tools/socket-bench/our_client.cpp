/*
 * Drives the benchmark's two paths through our own connection stack, which open_socket builds by
 * TCP connect, TLS handshake and WebSocket upgrade. run_our_gated_sends has one coroutine write
 * each frame through gated_ws_send and then close. run_our_client runs the full ConnectionTask
 * instead, wired to bounded queues, while a producer coroutine feeds it frames. The task reports
 * admission on the event queue and its end on the final-reason queue. Both paths return a PathRun
 * whose span boundaries match the Beast clients': from start to the upgrade, then from the first
 * frame to the server's Close.
 */
#include "tools/socket-bench/our_client.hpp"

#include <atomic>
#include <expected>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "connection/connect/connect_failure.hpp"
#include "connection/server_socket/connection_task.hpp"
#include "connection/server_socket/timed_send.hpp"
#include "connection/session_contract.hpp"
#include "connection/tls/tls_handshake.hpp"
#include "connection/ws/upgrade_answer.hpp"
#include "connection/ws/upgrade_request.hpp"
#include "connection/ws/ws_client.hpp"
#include "privacy/privacy_gate.hpp"
#include "runtime/async_wait.hpp"
#include "runtime/bounded_queue.hpp"

namespace zarn::socket_bench {
namespace {

using SocketOutcome = std::expected<host::ws::WsClient, host::DisconnectReason>;

// Each failing step returns its own DisconnectReason. The request is built first, so bad request
// inputs fail before any connect. TCP goes straight to the loopback address, and "localhost" is
// only the name given to TLS and the request.
[[nodiscard]] asio::awaitable<SocketOutcome> open_socket(runtime::BlockingPool& pool,
                                                         std::uint16_t port) {
  const host::ServerEndpoint endpoint{"localhost", port, false};
  auto request = host::ws::build_socket_request(
      endpoint, host::ws::SocketRequestInput{"bench-token", "bench-capture", 2, "bench"});
  if (!request) co_return std::unexpected(request.error());

  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  std::error_code error;
  co_await socket.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                asio::redirect_error(asio::use_awaitable, error));
  if (error)
    co_return std::unexpected(host::DisconnectReason::socket("connect: " + error.message()));

  // A TLS failure is turned into text by format_connect_failure and reported as a socket reason.
  auto transport = co_await host::tls::tls_handshake(pool, std::move(socket), "localhost");
  if (!transport) {
    co_return std::unexpected(
        host::DisconnectReason::socket(host::connect::format_connect_failure(transport.error())));
  }
  auto client = co_await host::ws::upgrade_websocket(std::move(*transport), *request);
  if (!client) co_return std::unexpected(host::ws::upgrade_failure_reason(client.error()));
  co_return std::move(*client);
}

// The capture's side: every frame stamped with the open gate's epoch and the current
// cut-off value, queued as soon as there is room.
asio::awaitable<void> produce(runtime::QueueSender<host::OutboundItem> outbound,
                              std::vector<std::uint8_t> frame, std::size_t count,
                              std::uint64_t epoch, std::uint64_t cutoff) {
  for (std::size_t i = 0; i < count; ++i) {
    host::OutboundItem item = host::OutboundAudio{epoch, frame, cutoff};
    auto sent = co_await runtime::async_send(outbound, std::move(item));
    // A send that was not queued throws. That ends the producer with an error, which the caller
    // sees at join.
    if (!sent.queued()) throw std::runtime_error("the connection task stopped taking frames");
  }
}

// Close 1000 "stop", as the task's draining sends it, then frames until the server's.
asio::awaitable<void> close_and_wait(host::ws::WsClient& client) {
  // The Close is queued and then flushed under a timeout. The loop that follows polls for events:
  // an empty result means nothing is buffered yet, so it waits for readability and tries again.
  // Data events are skipped, and only CloseReceived or EndOfStream end the wait.
  if (!client.queue_close(host::ws::CloseFrame{1000, "stop"})) {
    throw std::runtime_error("could not queue the Close");
  }
  if (auto flushed = co_await host::server_socket::flush_with_timeout(client); !flushed) {
    throw std::runtime_error("Close: " + flushed.error().text());
  }
  for (;;) {
    auto next = client.try_next_event();
    if (!next) throw std::runtime_error("reading the Close: " + next.error().full());
    if (!*next) {
      co_await client.wait_readable();
      continue;
    }
    if (std::holds_alternative<host::ws::CloseReceived>(**next)) co_return;
    if (std::holds_alternative<host::ws::EndOfStream>(**next)) {
      throw std::runtime_error("the stream ended before the server's Close");
    }
  }
}

// The epoch is read from the gate after begin, so every send is stamped with the gate's current
// epoch.
asio::awaitable<PathRun> gated_sends(runtime::BlockingPool& pool, std::uint16_t port,
                                     std::span<const std::uint8_t> frame, std::size_t count) {
  const Sample start = sample_now();
  SocketOutcome opened = co_await open_socket(pool, port);
  if (!opened) throw std::runtime_error("not admitted: " + opened.error().text());
  host::ws::WsClient& client = *opened;

  host::PauseState gate;
  gate.begin(false);
  const std::uint64_t epoch = gate.snapshot().epoch;
  const Sample sending = sample_now();
  for (std::size_t i = 0; i < count; ++i) {
    auto sent = co_await host::server_socket::gated_ws_send(client, gate, epoch, frame);
    if (!sent) throw std::runtime_error("send: " + sent.error().text());
  }
  co_await close_and_wait(client);
  const Sample end = sample_now();
  // The client is closed after the end sample, so teardown stays out of the send span.
  client.close();
  co_return PathRun{between(start, sending), between(sending, end), count};
}

}  // namespace

PathRun run_our_gated_sends(runtime::Runtime& runtime, std::uint16_t port,
                            std::span<const std::uint8_t> frame, std::size_t count) {
  return runtime.block_on(gated_sends(runtime.blocking_pool(), port, frame, count));
}

// The task holds the senders of the final-reason and event queues, the receiver of the outbound
// queue, and the shared cutoff and gate. The lambda lets the task open its socket through
// open_socket on the runtime's blocking pool.
PathRun run_our_client(runtime::Runtime& runtime, std::uint16_t port,
                       std::span<const std::uint8_t> frame, std::size_t count) {
  auto gate = std::make_shared<host::PauseState>();
  gate->begin(false);
  auto cutoff = std::make_shared<std::atomic<std::uint64_t>>(1);
  auto final_reason =
      runtime::BoundedQueue<host::DisconnectReason>::make(host::kSocketFinalQueueCapacity);
  auto events = runtime::BoundedQueue<host::SocketEvent>::make(host::kSocketEventQueueCapacity);
  auto outbound = runtime::BoundedQueue<host::OutboundItem>::make(host::kOutboundQueueCapacity);

  runtime::BlockingPool* pool = &runtime.blocking_pool();
  host::server_socket::ConnectionTask task{
      "localhost", "bench-capture",
      host::SocketTaskEnds{std::move(final_reason.sender), std::move(events.sender),
                           std::move(outbound.receiver), cutoff, gate},
      [pool, port] { return open_socket(*pool, port); }};

  const Sample start = sample_now();
  auto connection = runtime.spawn(host::server_socket::run_server_connection(std::move(task)));
  // The first event must be SocketAdmitted. Otherwise the final-reason queue is read to explain
  // why.
  auto admitted = events.receiver.recv();
  if (admitted.status != runtime::RecvStatus::Received ||
      !std::holds_alternative<host::SocketAdmitted>(*admitted.item)) {
    auto reason = final_reason.receiver.recv();
    throw std::runtime_error("not admitted: " + (reason.item ? reason.item->text() : "no reason"));
  }

  const Sample sending = sample_now();
  // The producer receives its own vector built from the span, so it owns the bytes for as long as
  // it runs. The epoch and cutoff are read once, so every frame carries the same stamps.
  auto producer = runtime.spawn(produce(std::move(outbound.sender),
                                        std::vector<std::uint8_t>(frame.begin(), frame.end()),
                                        count, gate->snapshot().epoch, cutoff->load()));
  if (auto produced = producer.join(); !produced) throw std::runtime_error(produced.error().text);
  // The send span ends when the task posts its final reason, so it includes whatever the task does
  // to end the connection.
  auto reason = final_reason.receiver.recv();
  const Sample end = sample_now();
  (void)connection.join();

  // Only ClosedByHost counts as success. A missing reason or any other kind throws, even though
  // the timings were already taken.
  if (!reason.item || reason.item->kind != host::DisconnectReason::Kind::ClosedByHost) {
    throw std::runtime_error("the socket ended with " +
                             (reason.item ? reason.item->text() : std::string("no reason")));
  }
  return PathRun{between(start, sending), between(sending, end), count};
}

}  // namespace zarn::socket_bench
