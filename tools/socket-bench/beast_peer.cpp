/*
 * Holds the Boost.Beast peer. It has a blocking TLS WebSocket server that serves one connection at
 * a time and reports to its parent through stdout lines, and two clients, blocking and coroutine,
 * that send the same frames to it. Both clients load the CA file into a client TLS context and pin
 * the server name to "localhost". Each then connects to loopback, runs the TLS handshake and then
 * the WebSocket upgrade, writes `count` binary frames and closes with 1000. Samples taken before
 * the connect, after the upgrade and after the close mark out the connect and send spans.
 */
#include "tools/socket-bench/beast_peer.hpp"

#include <sys/prctl.h>

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>

namespace zarn::socket_bench {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// The TLS handshake must finish before accept, because accept reads the upgrade request through
// TLS. Each message read counts as one frame, and the buffer is cleared each time so it never
// grows past one message.
void serve_one(websocket::stream<beast::ssl_stream<tcp::socket>>& ws) {
  ws.next_layer().handshake(ssl::stream_base::server);
  ws.accept();
  beast::flat_buffer buffer;
  std::size_t frames = 0;
  for (;;) {
    beast::error_code error;
    ws.read(buffer, error);
    if (error == websocket::error::closed) break;  // Beast has answered the Close
    // After the Close, Beast ends TLS with close_notify and waits for the client's; a
    // client that just drops the connection then (the WebSocket close handshake already
    // said that nothing was cut off) makes that step fail, and that is no fault.
    if (error && ws.reason().code != websocket::close_code::none) break;
    // Any other failure, such as a connection lost without a Close, escapes to serve's catch,
    // which prints "error" instead of "frames".
    if (error) throw beast::system_error(error);
    ++frames;
    buffer.clear();
  }
  std::printf("frames %zu\n", frames);
}

using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// With verify_peer, the handshake fails unless the server's chain leads to the CA in `ca_file`.
void set_up_client_tls(ssl::context& tls, const std::string& ca_file) {
  tls.load_verify_file(ca_file);
  tls.set_verify_mode(ssl::verify_peer);
}

void expect_server_name(Stream& ws) {
  // SNI has to be set before the TLS handshake starts; OpenSSL returns 1 on success.
  if (SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost") != 1) {
    throw std::runtime_error("could not set the server name");
  }
  ws.next_layer().set_verify_callback(ssl::host_name_verification("localhost"));
}

// The stream is built on the coroutine's own executor, so its asynchronous operations run on the
// io_context that co_spawn was given.
net::awaitable<PathRun> coroutine_client(ssl::context& tls, std::uint16_t port,
                                         std::span<const std::uint8_t> frame, std::size_t count) {
  const Sample start = sample_now();
  Stream ws(co_await net::this_coro::executor, tls);
  expect_server_name(ws);
  co_await beast::get_lowest_layer(ws).async_connect(
      tcp::endpoint(net::ip::address_v4::loopback(), port), net::use_awaitable);
  co_await ws.next_layer().async_handshake(ssl::stream_base::client, net::use_awaitable);
  // The Host header becomes "localhost:<port>" and the target is "/".
  co_await ws.async_handshake("localhost:" + std::to_string(port), "/", net::use_awaitable);
  // This is set once before the loop, so every write sends a binary frame.
  ws.binary(true);

  const Sample sending = sample_now();
  for (std::size_t i = 0; i < count; ++i) {
    co_await ws.async_write(net::buffer(frame.data(), frame.size()), net::use_awaitable);
  }
  co_await ws.async_close(websocket::close_code::normal, net::use_awaitable);
  const Sample end = sample_now();
  co_return PathRun{between(start, sending), between(sending, end), count};
}

}  // namespace

// The handler captures by reference, which is sound only because context.run() returns after the
// coroutine, the context's only work, has completed. `run` is set only when there is no exception,
// so `*run` is valid whenever `failure` is empty.
PathRun run_beast_coroutine_client(const std::string& ca_file, std::uint16_t port,
                                   std::span<const std::uint8_t> frame, std::size_t count) {
  net::io_context context;
  ssl::context tls(ssl::context::tls_client);
  set_up_client_tls(tls, ca_file);
  std::optional<PathRun> run;
  std::exception_ptr failure;
  net::co_spawn(context, coroutine_client(tls, port, frame, count),
                [&](std::exception_ptr error, PathRun result) {
                  failure = error;
                  if (!error) run = result;
                });
  context.run();
  if (failure) std::rethrow_exception(failure);
  return *run;
}

// Every call here is synchronous, so the io_context only hosts the socket and is never run.
PathRun run_beast_client(const std::string& ca_file, std::uint16_t port,
                         std::span<const std::uint8_t> frame, std::size_t count) {
  net::io_context context;
  ssl::context tls(ssl::context::tls_client);
  set_up_client_tls(tls, ca_file);

  const Sample start = sample_now();
  Stream ws(context, tls);
  expect_server_name(ws);
  beast::get_lowest_layer(ws).connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
  ws.next_layer().handshake(ssl::stream_base::client);
  ws.handshake("localhost:" + std::to_string(port), "/");
  ws.binary(true);

  const Sample sending = sample_now();
  for (std::size_t i = 0; i < count; ++i) ws.write(net::buffer(frame.data(), frame.size()));
  ws.close(websocket::close_code::normal);  // returns once the server's Close arrived
  const Sample end = sample_now();
  return PathRun{between(start, sending), between(sending, end), count};
}

// PR_SET_PDEATHSIG sends SIGTERM when the parent dies. If the parent died before prctl, this
// process has been reparented to pid 1, and it returns 1 instead of serving.
int serve(const std::string& cert_file, const std::string& key_file) {
  // Ends with the benchmark, however that ends.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() == 1) return 1;

  net::io_context context;
  ssl::context tls(ssl::context::tls_server);
  tls.use_certificate_chain_file(cert_file);
  tls.use_private_key_file(key_file, ssl::context::pem);
  // Port 0 lets the kernel pick a free port. The port line is flushed because stdout is a pipe and
  // the parent blocks until it reads that line.
  tcp::acceptor acceptor(context, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  std::printf("port %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  for (;;) {
    tcp::socket socket(context);
    acceptor.accept(socket);
    try {
      websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), tls);
      serve_one(ws);
    } catch (const std::exception& e) {
      std::printf("error %s\n", e.what());
    }
    // This flush runs after every connection so that the parent's read of "frames" or "error" does
    // not wait on buffered output.
    std::fflush(stdout);
  }
}

}  // namespace zarn::socket_bench
