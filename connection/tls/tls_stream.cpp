/*
 * TlsStream couples a non-blocking TCP socket with a TlsEngine. queue encrypts into the engine,
 * try_flush writes the engine's output to the socket, and try_read decrypts what the engine holds,
 * pulling more ciphertext from the socket only when it holds nothing. The wait calls wrap the
 * socket's async_wait, and flush_all and feed_from_socket serve the handshake. Four flags carry
 * state between calls: TCP ended, session ended, plaintext possibly buffered, and closed. After
 * close every try_ call and queue fail with ConnectionClosed, and the waits return at once.
 */
#include "connection/tls/tls_stream.hpp"

#include <array>
#include <system_error>
#include <utility>

namespace zarn::host::tls {
namespace {

// Ciphertext taken from the socket per read, into a buffer on the stack: one record's
// plaintext size, so a full record takes about one read.
constexpr std::size_t kSocketReadChunk = kRecordPlaintextMax;

// Wraps the error's message as an Io error, with `what` as its context.
[[nodiscard]] core::Error socket_error(const std::error_code& error, std::string_view what) {
  return core::Error(error.message(), core::ErrorKind::Io).context(std::string(what));
}

}  // namespace

TlsStream::TlsStream(asio::ip::tcp::socket socket, std::unique_ptr<platform::TlsEngine> engine)
    : socket_(std::move(socket)), engine_(std::move(engine)) {}

TlsStream::~TlsStream() {
  close();
}

core::Result<> TlsStream::check_open() const {
  if (closed_) return core::fail("the TLS stream is closed", core::ErrorKind::ConnectionClosed);
  return {};
}

core::Result<> TlsStream::queue(std::span<const std::uint8_t> bytes) {
  if (auto open = check_open(); !open) return open;
  return engine_->encrypt(bytes);
}

// Returns false when the socket takes no more and output is left, and true once the engine's
// output is empty. Only the bytes actually sent are consumed, so a partial write leaves the rest
// for the next call.
core::Result<bool> TlsStream::try_flush() {
  if (auto open = check_open(); !open) return std::unexpected(open.error());
  for (std::span<const std::uint8_t> out = engine_->output(); !out.empty();
       out = engine_->output()) {
    std::error_code error;
    const std::size_t sent = socket_.write_some(asio::buffer(out.data(), out.size()), error);
    if (error == asio::error::would_block || error == asio::error::try_again) return false;
    if (error) return std::unexpected(socket_error(error, "writing to the server"));
    engine_->consume_output(sent);
  }
  return true;
}

// At most one socket read per call. Once EOF is seen it is remembered, and later calls return
// Ended without reading the socket.
core::Result<TlsStream::Intake> TlsStream::read_socket() {
  if (tcp_ended_) return Intake::Ended;
  // A single stack buffer of 16 KiB.
  std::array<std::uint8_t, kSocketReadChunk> chunk;
  std::error_code error;
  const std::size_t got = socket_.read_some(asio::buffer(chunk), error);
  if (error == asio::error::would_block || error == asio::error::try_again) return Intake::Nothing;
  if (error == asio::error::eof) {
    tcp_ended_ = true;
    return Intake::Ended;
  }
  if (error) return std::unexpected(socket_error(error, "reading from the server"));
  engine_->feed(std::span(chunk.data(), got));
  return Intake::Fed;
}

// Decrypts first, so plaintext already in the engine comes out before the socket is read. When the
// engine has none, it reads the socket once and tries again. An empty step tells the caller to
// wait_readable. A TCP end without close_notify also reads as the end of the stream.
core::Result<net::ReadStep> TlsStream::try_read(std::span<std::uint8_t> into) {
  if (auto open = check_open(); !open) return std::unexpected(open.error());
  if (session_ended_) return net::ReadStep{.end_of_stream = true};
  while (true) {
    auto decrypted = engine_->decrypt(into);
    if (!decrypted) return std::unexpected(decrypted.error());
    if (decrypted->closed) {
      session_ended_ = true;
      return net::ReadStep{.end_of_stream = true};
    }
    if (decrypted->bytes > 0) {
      // The caller's buffer may have been too small for all the engine holds, so the next
      // wait_readable must not sleep on the socket.
      maybe_buffered_ = true;
      return net::ReadStep{.bytes = decrypted->bytes};
    }
    // The engine came up empty, so any further data has to come through the socket.
    maybe_buffered_ = false;
    auto intake = read_socket();
    if (!intake) return std::unexpected(intake.error());
    if (*intake == Intake::Nothing) return net::ReadStep{};
    if (*intake == Intake::Ended) {
      session_ended_ = true;
      return net::ReadStep{.end_of_stream = true};
    }
  }
}

// A wait cancelled by close() returns quietly. Only a cancellation while the stream is still open
// is thrown.
asio::awaitable<void> TlsStream::wait_for(asio::socket_base::wait_type type) {
  std::error_code error;
  co_await socket_.async_wait(type, asio::redirect_error(asio::use_awaitable, error));
  // Other errors are for the next try_ call to tell.
  if (error == asio::error::operation_aborted && !closed_) throw std::system_error(error);
}

asio::awaitable<void> TlsStream::wait_writable() {
  if (closed_) co_return;
  co_await wait_for(asio::socket_base::wait_write);
}

asio::awaitable<void> TlsStream::wait_readable() {
  // When plaintext may already be in the engine, the wait returns at once, since the socket might
  // never become readable for it.
  if (closed_ || session_ended_ || maybe_buffered_) co_return;
  co_await wait_for(asio::socket_base::wait_read);
}

// Idempotent. Closing the socket cancels pending waits, which then see closed_ and return without
// throwing.
void TlsStream::close() {
  if (closed_) return;
  closed_ = true;
  std::error_code ignored;
  socket_.close(ignored);
}

// When the stream is closed, wait_writable returns at once and the next try_flush fails, so this
// loop cannot spin.
asio::awaitable<core::Result<>> TlsStream::flush_all() {
  while (true) {
    auto flushed = try_flush();
    if (!flushed) co_return std::unexpected(flushed.error());
    if (*flushed) co_return core::Result<>{};
    co_await wait_writable();
  }
}

// Loops until at least one chunk reaches the engine. A TCP end here is an error, since the
// handshake is not done yet.
asio::awaitable<core::Result<>> TlsStream::feed_from_socket() {
  while (true) {
    if (auto open = check_open(); !open) co_return open;
    auto intake = read_socket();
    if (!intake) co_return std::unexpected(intake.error());
    if (*intake == Intake::Fed) co_return core::Result<>{};
    if (*intake == Intake::Ended)
      co_return core::fail("the server closed the connection during the TLS handshake");
    co_await wait_for(asio::socket_base::wait_read);
  }
}

}  // namespace zarn::host::tls
