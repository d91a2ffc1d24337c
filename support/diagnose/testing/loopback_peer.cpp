/*
 * Runs a one-thread TCP test server on the loopback address and supplies blocking read and write
 * helpers for the connections it serves. The constructor binds a listener on a kernel-chosen port
 * before starting the thread. The thread polls the listener and hands each accepted descriptor to
 * the serve function, and the destructor stops the loop and joins it. The read helpers share
 * `readable_by`, which turns an absolute deadline into a poll timeout.
 */
#include "support/diagnose/testing/loopback_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace zarn::host::diagnose::testing {
namespace {

using Clock = std::chrono::steady_clock;

int loopback_listener(int backlog, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  // As servers usually do, so that the port's connections in TIME_WAIT do not keep a
  // later listener from binding it.
  const int reuse = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
  // Value-initialised, so the port is 0 and the kernel picks a free one; getsockname then reads
  // the chosen port back into `address`.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    throw std::runtime_error("listen");
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Waits for bytes until `deadline`; false when none came in time.
bool readable_by(int connection, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // duration_cast truncates, so with under one millisecond left the wait counts as expired.
  if (left.count() <= 0) return false;
  pollfd entry{connection, POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(left.count())) > 0;
}

}  // namespace

LoopbackPeer::LoopbackPeer(Serve serve, int backlog) {
  // The listener and port exist before the thread starts, so `run` and `port()` never see the -1
  // and 0 defaults.
  listener_ = loopback_listener(backlog, port_);
  thread_ = std::thread([this, serve = std::move(serve)]() mutable { run(std::move(serve)); });
}

LoopbackPeer::~LoopbackPeer() {
  stopping_ = true;
  thread_.join();
  ::close(listener_);
}

void LoopbackPeer::run(Serve serve) {
  while (!stopping_) {
    pollfd entry{listener_, POLLIN, 0};
    // The 20 ms timeout bounds how long the loop takes to notice `stopping_`.
    if (::poll(&entry, 1, 20) <= 0) continue;
    const int connection = ::accept(listener_, nullptr, nullptr);
    if (connection < 0) continue;
    // Connections are served one at a time on this thread and closed here after `serve` returns,
    // so `serve` must not close them itself.
    serve(connection);
    ::close(connection);
  }
}

std::string read_head(int connection, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string head;
  char byte = 0;
  // Reads one byte per recv so nothing after the blank line is consumed; a body stays in the
  // socket for read_exactly.
  while (!head.ends_with("\r\n\r\n") && readable_by(connection, deadline) &&
         ::recv(connection, &byte, 1, 0) == 1) {
    head += byte;
  }
  return head;
}

std::string read_until_quiet(int connection, std::chrono::milliseconds quiet) {
  std::string bytes;
  char buffer[4096];
  // Each round gets a fresh `quiet` window, so a steady trickle keeps this reading with no overall
  // limit.
  while (readable_by(connection, Clock::now() + quiet)) {
    const ssize_t count = ::recv(connection, buffer, sizeof(buffer), 0);
    if (count <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
  return bytes;
}

std::string read_exactly(int connection, std::size_t size, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string bytes;
  char buffer[4096];
  while (bytes.size() < size && readable_by(connection, deadline)) {
    const ssize_t count =
        ::recv(connection, buffer, std::min(sizeof(buffer), size - bytes.size()), 0);
    if (count <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
  return bytes;
}

void send_all(int connection, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE; on
    // error the remaining bytes are not sent.
    const ssize_t sent = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void wait_for_close(int connection, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  char buffer[4096];
  while (readable_by(connection, deadline) && ::recv(connection, buffer, sizeof(buffer), 0) > 0) {
  }
}

std::uint16_t refused_port() {
  std::uint16_t port = 0;
  ::close(loopback_listener(1, port));
  return port;
}

}  // namespace zarn::host::diagnose::testing
