#pragma once

// A TLS session over a non-blocking TCP socket, as a net::Transport. The engine's
// output is the write buffer; reads feed the engine from the socket as needed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "connection/net/transport.hpp"
#include "core/error.hpp"
#include "platform/api/tls_engine.hpp"
#include "runtime/asio.hpp"

namespace zarn::host::tls {

// The most plaintext one TLS record carries (2^14 bytes).
inline constexpr std::size_t kRecordPlaintextMax = 16 * 1024;

class TlsStream final : public net::Transport {
 public:
  // `socket` must be non-blocking.
  TlsStream(asio::ip::tcp::socket socket, std::unique_ptr<platform::TlsEngine> engine);
  ~TlsStream() override;

  [[nodiscard]] core::Result<> queue(std::span<const std::uint8_t> bytes) override;
  [[nodiscard]] core::Result<bool> try_flush() override;
  [[nodiscard]] core::Result<net::ReadStep> try_read(std::span<std::uint8_t> into) override;
  asio::awaitable<void> wait_writable() override;
  asio::awaitable<void> wait_readable() override;
  void close() override;

  // For the handshake, before the session is open.
  platform::TlsEngine& engine() { return *engine_; }
  // Writes the engine's output, waiting while the socket takes no more.
  [[nodiscard]] asio::awaitable<core::Result<>> flush_all();
  // Waits for bytes from the server and feeds them to the engine; fails at the end of
  // the stream.
  [[nodiscard]] asio::awaitable<core::Result<>> feed_from_socket();

 private:
  enum class Intake : std::uint8_t { Fed, Nothing, Ended };

  [[nodiscard]] core::Result<> check_open() const;
  // Reads what the socket holds now into the engine.
  [[nodiscard]] core::Result<Intake> read_socket();
  asio::awaitable<void> wait_for(asio::socket_base::wait_type type);

  asio::ip::tcp::socket socket_;
  std::unique_ptr<platform::TlsEngine> engine_;
  bool tcp_ended_ = false;
  bool session_ended_ = false;
  // The engine may hold bytes not yet taken: at first, what came with the end of the
  // handshake; later, whatever did not fit the caller's buffer.
  bool maybe_buffered_ = true;
  bool closed_ = false;
};

}  // namespace zarn::host::tls
