#pragma once

// The byte stream a WebSocket runs on (TLS over TCP in the product, an in-memory pipe in
// tests), in non-blocking steps: the privacy gate needs each step of a write to run under
// its lock and the lock never to be held while waiting, and the reader must never lose a
// byte when the caller switches between its queue and the server's frames.
//
//   transport.queue(bytes);                      // buffered (encrypted for TLS)
//   while (!*transport.try_flush()) co_await transport.wait_writable();
//
// Waiting is separate from reading: `wait_readable` consumes nothing, so racing it
// against another wait (and losing) is safe; `try_read` then takes what has arrived.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.hpp"
#include "runtime/asio.hpp"

namespace zarn::host::net {

struct ReadStep {
  std::size_t bytes = 0;       // bytes placed in the caller's buffer
  bool end_of_stream = false;  // the peer ended the stream; no more bytes will come
  // bytes == 0 and !end_of_stream: nothing has arrived yet (wait_readable).
};

class Transport {
 public:
  virtual ~Transport() = default;

  // Adds bytes to the write buffer. Never blocks, never writes to the connection.
  [[nodiscard]] virtual core::Result<> queue(std::span<const std::uint8_t> bytes) = 0;
  // Writes buffered bytes as far as the connection takes them now; true once nothing is
  // left. Never blocks.
  [[nodiscard]] virtual core::Result<bool> try_flush() = 0;
  // Takes bytes that have arrived. Never blocks.
  [[nodiscard]] virtual core::Result<ReadStep> try_read(std::span<std::uint8_t> into) = 0;

  // Complete when the connection may take more bytes, or has failed (the next
  // `try_flush` tells). Consumes nothing; safe to cancel.
  virtual asio::awaitable<void> wait_writable() = 0;
  // Complete when `try_read` has something to tell: bytes, the end or an error.
  // Consumes nothing; safe to cancel.
  virtual asio::awaitable<void> wait_readable() = 0;

  // Drops the connection at once, without any farewell. Later calls fail with an error
  // of kind ConnectionClosed.
  virtual void close() = 0;
};

}  // namespace zarn::host::net
