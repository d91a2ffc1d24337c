/*
 * Connects to the server, keeps the connection and sends the session's frames over it. `open`
 * dials an IPv4 address, runs a TLS handshake that verifies the server against the CA file, sends
 * the WebSocket upgrade and reads the answer, then makes the socket non-blocking. `run` must come
 * after a successful `open`; it waits on the batch wake-up and on the socket, sends every
 * published frame and answers the server's pings through `take_server_bytes`. Once `closing` is
 * seen, `close` exchanges Close frames. Every method reports failure as text, and an empty string
 * means success.
 */
#include "tools/stream-reference/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <variant>

#include "connection/ws/frame_writer.hpp"
#include "connection/ws/handshake_key.hpp"
#include "connection/ws/upgrade_answer.hpp"
#include "connection/ws/upgrade_request.hpp"

namespace zarn::reference {
namespace {

// How long one frame's write may wait for the socket, as the host's send limit.
constexpr int kSendLimitMs = 500;
// How long `close` waits in all for the server's Close after sending its own.
constexpr int kCloseWaitMs = 2000;

// Only the oldest queued OpenSSL error is added; with an empty queue the text is `what` alone.
std::string tls_error(const char* what) {
  const unsigned long code = ERR_get_error();
  char text[256] = "";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + (code != 0 ? std::string(": ") + text : std::string());
}

// An IPv4 or IPv6 literal (in6_addr has room for either), so that `open` checks the certificate
// against an IP rather than a host name.
bool is_address(const std::string& name) {
  in6_addr any{};
  return inet_pton(AF_INET, name.c_str(), &any) == 1 ||
         inet_pton(AF_INET6, name.c_str(), &any) == 1;
}

}  // namespace

// The SSL object is freed before the context it was made from.
ServerSocket::~ServerSocket() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (context_ != nullptr) SSL_CTX_free(context_);
  if (fd_ >= 0) ::close(fd_);
}

// Each failing step returns at once and leaves what it made in the members, for the destructor to
// free.
std::string ServerSocket::open(const ServerOptions& options) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options.port);
  // The address dialled must be IPv4, even though `name` may be an IPv6 literal used only for
  // verification.
  if (inet_pton(AF_INET, options.address.c_str(), &address.sin_addr) != 1) {
    return "not an IPv4 address: " + options.address;
  }
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::string("connect: ") + std::strerror(errno);
  }
  // As the host's dial: every write is a whole frame, sent at once.
  const int on = 1;
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    return std::string("TCP_NODELAY: ") + std::strerror(errno);
  }

  context_ = SSL_CTX_new(TLS_client_method());
  // Members set before a failure stay set, so a second `open` on the same object is not supported.
  if (context_ == nullptr) return tls_error("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
  if (SSL_CTX_load_verify_locations(context_, options.ca_file.c_str(), nullptr) != 1) {
    return tls_error("loading the CA file");
  }
  // With a CA file loaded and peer verification on, the handshake fails unless the server's chain
  // verifies against that file.
  SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
  ssl_ = SSL_new(context_);
  if (ssl_ == nullptr) return tls_error("SSL_new");
  // An IP literal sends no SNI (SNI carries only host names) and is matched against the
  // certificate's addresses; a name is both sent as SNI and checked as the host.
  if (is_address(options.name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), options.name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, options.name.c_str());
    SSL_set1_host(ssl_, options.name.c_str());
  }
  SSL_set_fd(ssl_, fd_);
  // Still a blocking socket here, so the handshake completes or fails within this call.
  if (SSL_connect(ssl_) != 1) return tls_error("TLS handshake");

  const host::ServerEndpoint endpoint{options.name, options.port, false};
  auto request = host::ws::build_socket_request(
      endpoint,
      host::ws::SocketRequestInput{options.token, options.capture, 2, "stream-reference"});
  if (!request) return "upgrade request: " + request.error().text();
  const std::string head = request->bytes();
  if (SSL_write(ssl_, head.data(), static_cast<int>(head.size())) <= 0) {
    return tls_error("sending the upgrade");
  }
  // The reader checks the answer's accept value against the request's key; `frames_` is set up
  // first because a read may carry the server's first frames just after the answer.
  host::ws::UpgradeAnswerReader answer(host::ws::expected_accept(request->key));
  frames_ = host::ws::FrameReader({options.token});
  while (!answer.outcome()) {
    const int n = SSL_read(ssl_, read_buffer_.data(), static_cast<int>(read_buffer_.size()));
    // A closed stream lets the reader settle its outcome, so the loop always ends with one.
    if (n <= 0) {
      answer.end_of_stream();
      break;
    }
    const std::size_t size = static_cast<std::size_t>(n);
    const std::size_t taken = answer.feed(std::span(read_buffer_.data(), size));
    // Bytes past an accepted answer are already WebSocket frames.
    if (answer.outcome() && *answer.outcome() && taken < size) {
      bool closed = false;
      auto error = take_server_bytes(read_buffer_.data() + taken, size - taken, closed);
      if (!error.empty()) return error;
      if (closed) return "server closed the socket at once";
    }
  }
  if (!*answer.outcome()) return "upgrade failed: " + answer.outcome()->error().text;
  // From here on every wait is a poll, never a blocking call.
  if (::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK) != 0) {
    return std::string("fcntl: ") + std::strerror(errno);
  }
  return {};
}

std::string ServerSocket::run(BatchRing& batches, const Wake& batch_ready,
                              const std::atomic<bool>& closing) {
  pollfd waits[2] = {{batch_ready.fd(), POLLIN, 0}, {fd_, POLLIN, 0}};
  for (;;) {
    waits[0].revents = waits[1].revents = 0;
    // A failed poll, such as one interrupted by a signal, is simply tried again.
    if (::poll(waits, 2, -1) < 0) continue;
    if (waits[1].revents != 0) {
      bool closed = false;
      auto error = read_server(closed);
      if (!error.empty()) return error;
      if (closed) return "server closed the socket";
    }
    // `run` in main.cpp sets `closing` before notifying, so every batch published by then is sent
    // before the Close frame.
    if (waits[0].revents != 0) {
      batch_ready.clear();
      while (Batch* batch = batches.read_slot()) {
        for (std::size_t i = 0; i < batch->count; ++i) {
          auto error = send_frame(batch->frames[i].data(), kFrameBytes);
          if (!error.empty()) return error;
        }
        // A batch is released only after all its frames went out; on an error the socket's life
        // ends with it still held.
        batches.release();
      }
      if (closing.load()) return close();
    }
  }
}

// Client frames are masked, as WebSocket requires, with a fresh key each time.
std::string ServerSocket::send_frame(const std::uint8_t* payload, std::size_t size) {
  // The host's encoder, into a buffer kept from frame to frame, as the host sends.
  if (!host::ws::encode_frame_into(wire_, host::ws::Opcode::Binary, {payload, size},
                                   host::ws::random_mask_key())) {
    return "frame encoding failed";
  }
  return write_all(wire_.data(), wire_.size());
}

// The 500 ms limit covers all retries of one write together; each retry passes the same buffer, as
// OpenSSL requires after WANT_WRITE or WANT_READ.
std::string ServerSocket::write_all(const std::uint8_t* bytes, std::size_t size) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendLimitMs);
  for (;;) {
    const int n = SSL_write(ssl_, bytes, static_cast<int>(size));
    // Without partial writes enabled, a positive result means the whole buffer was written.
    if (n > 0) return {};
    const int error = SSL_get_error(ssl_, n);
    if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) {
      return tls_error("socket write failed");
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd wait{fd_, static_cast<short>(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    // Only a timeout ends the wait with an error; a failed poll loops back to another write
    // attempt.
    if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) == 0) {
      return "socket write timed out";
    }
  }
}

// One TLS read per readiness, and more only while TLS holds bytes already read: a socket
// that stays readable wakes the next poll at once.
std::string ServerSocket::read_server(bool& closed) {
  do {
    const int n = SSL_read(ssl_, read_buffer_.data(), static_cast<int>(read_buffer_.size()));
    if (n <= 0) {
      const int error = SSL_get_error(ssl_, n);
      // No whole TLS record has arrived yet: not an error, the next poll brings more.
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return {};
      // Also taken when the server shut TLS down cleanly.
      return "connection closed";
    }
    auto error = take_server_bytes(read_buffer_.data(), static_cast<std::size_t>(n), closed);
    if (!error.empty() || closed) return error;
  } while (SSL_pending(ssl_) > 0);
  return {};
}

// `frames_` keeps a partial frame between calls, so a frame split across reads completes on a
// later one.
std::string ServerSocket::take_server_bytes(const std::uint8_t* bytes, std::size_t size,
                                            bool& closed) {
  std::size_t at = 0;
  while (at < size) {
    auto step = frames_.read(std::span(bytes + at, size - at));
    if (!step) return "bad frame from the server: " + step.error().full();
    at += step->consumed;
    if (!step->frame) {
      // Nothing consumed and no frame: the rest waits for more bytes.
      if (step->consumed == 0) break;
      continue;
    }
    // A ping is answered at once with its payload, by a write that may wait up to the send limit;
    // frames other than ping and Close are ignored.
    if (const auto* ping = std::get_if<host::ws::PingFrame>(&*step->frame)) {
      auto pong = host::ws::pong_frame(ping->payload);
      if (!pong) return pong.error().full();
      auto error = write_all(pong->data(), pong->size());
      if (!error.empty()) return error;
    } else if (std::holds_alternative<host::ws::CloseReceived>(*step->frame)) {
      // Bytes after a Close are not read.
      closed = true;
      return {};
    }
  }
  return {};
}

// Sends a normal closure (1000), then reads until the server's Close arrives, answering its pings
// meanwhile, or fails after the wait.
std::string ServerSocket::close() {
  auto frame = host::ws::close_frame(host::ws::CloseFrame{1000, ""});
  if (!frame) return frame.error().full();
  auto error = write_all(frame->data(), frame->size());
  if (!error.empty()) return error;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseWaitMs);
  bool closed = false;
  while (!closed) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd wait{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
      return "no Close from the server";
    }
    error = read_server(closed);
    if (!error.empty()) return error;
  }
  return {};
}

}  // namespace zarn::reference
