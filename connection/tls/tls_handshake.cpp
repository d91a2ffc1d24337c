/*
 * Turns a connected TCP socket into a TLS client stream. It builds the platform TLS engine for the
 * host, wraps the socket and the engine in a TlsStream, and drives the handshake loop. Certificate
 * checks go to the blocking pool. Any failure becomes a TlsFailed ConnectFailure.
 */
#include "connection/tls/tls_handshake.hpp"

#include <utility>
#include <vector>

#include "connection/tls/tls_stream.hpp"
#include "core/redact.hpp"
#include "platform/api/certificate_chain.hpp"
#include "runtime/async_wait.hpp"

namespace zarn::host::tls {
namespace {

using connect::ConnectFailure;

std::unexpected<ConnectFailure> tls_failed(std::string detail) {
  return std::unexpected(ConnectFailure{ConnectFailure::Kind::TlsFailed, std::move(detail)});
}

// The operating system's verdict on the server's chain, judged on the blocking pool.
[[nodiscard]] asio::awaitable<core::Result<>> check_on_pool(
    runtime::BlockingPool& pool, std::vector<platform::DerCertificate> chain, std::string host) {
  // The check runs as a pool job that owns its chain and host. The coroutine suspends until the
  // job joins.
  auto job = pool.spawn([chain = std::move(chain), host = std::move(host)] {
    return platform::check_server_certificate(chain, host);
  });
  auto joined = co_await runtime::async_join(job);
  // A job that does not join becomes a failure, and the engine receives that failure as its
  // verdict.
  if (!joined) co_return core::fail("the certificate check did not finish: " + joined.error().text);
  co_return std::move(*joined);
}

// Runs the handshake to its end: the session is open, or the error that failed it.
[[nodiscard]] asio::awaitable<core::Result<>> run_handshake(TlsStream& stream,
                                                            runtime::BlockingPool& pool,
                                                            const std::string& host) {
  platform::TlsEngine& engine = stream.engine();
  while (true) {
    auto progress = engine.handshake();
    if (!progress) {
      (void)stream.try_flush();  // the alert, if the socket takes it now
      co_return std::unexpected(progress.error());
    }
    // Each step's output is flushed before any read, because the peer waits for those bytes before
    // it answers.
    if (auto flushed = co_await stream.flush_all(); !flushed) co_return flushed;
    switch (*progress) {
      case platform::TlsEngine::Progress::Done:
        co_return core::Result<>{};
      case platform::TlsEngine::Progress::NeedInput:
        if (auto fed = co_await stream.feed_from_socket(); !fed) co_return fed;
        break;
      case platform::TlsEngine::Progress::NeedVerification:
        // The verdict, success or failure, goes back to the engine, and the loop then asks the
        // engine for its next step.
        engine.set_verdict(co_await check_on_pool(pool, engine.peer_chain(), host));
        break;
    }
  }
}

}  // namespace

asio::awaitable<TlsOutcome> tls_handshake(runtime::BlockingPool& pool, asio::ip::tcp::socket socket,
                                          std::string host) {
  auto engine = platform::make_tls_client(host);
  if (!engine) {
    std::error_code ignored;
    socket.close(ignored);
    co_return tls_failed(engine.error().full());
  }
  std::error_code error;
  socket.non_blocking(true, error);
  auto stream = std::make_unique<TlsStream>(std::move(socket), std::move(*engine));
  if (error) co_return tls_failed(error.message());
  if (auto done = co_await run_handshake(*stream, pool, host); !done) {
    stream->close();
    // The handshake error text is redacted before it becomes the failure detail.
    co_return tls_failed(core::redact_tokens(done.error().full()));
  }
  co_return TlsOutcome(std::move(stream));
}

}  // namespace zarn::host::tls
