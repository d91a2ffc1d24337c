#pragma once

// Our side of the benchmark: the whole client as a capture runs it. The connection task
// (run_server_connection) opens the socket (TCP, TLS with the system's trust store, the
// WebSocket upgrade), is admitted, and carries OutboundAudio items from its queue of 64
// through the privacy gate (open) to the server; the end of the queue drains it and sends
// the Close.

#include <cstddef>
#include <cstdint>
#include <span>

#include "runtime/runtime.hpp"
#include "tools/socket-bench/measure.hpp"

namespace zarn::socket_bench {

// Sends `count` copies of `frame` to 127.0.0.1:`port` as "localhost"; the producer waits
// for room in the outbound queue (async_send), so the queue paces it. Throws
// std::runtime_error when the socket is not admitted or does not end as closed by us.
PathRun run_our_client(runtime::Runtime& runtime, std::uint16_t port,
                       std::span<const std::uint8_t> frame, std::size_t count);

// The same socket without the task and its queue: one coroutine sends each frame as the
// task sends an open-gate frame (send_with_timeout, each poll under the gate's lock),
// then the Close, and reads until the server's Close. What the task adds on top is the
// hand-off of each frame from its producer through the queue.
PathRun run_our_gated_sends(runtime::Runtime& runtime, std::uint16_t port,
                            std::span<const std::uint8_t> frame, std::size_t count);

}  // namespace zarn::socket_bench
