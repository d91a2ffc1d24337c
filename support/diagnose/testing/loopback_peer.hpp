#pragma once

// A scripted TCP peer on 127.0.0.1 for tests: each accepted connection is served by a
// given function on the peer's own thread (blocking POSIX calls), one after another.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace zarn::host::diagnose::testing {

class LoopbackPeer {
 public:
  using Serve = std::function<void(int connection)>;

  // `backlog` 0 with one connection queued and never accepted makes later connects hang.
  explicit LoopbackPeer(Serve serve, int backlog = 16);
  ~LoopbackPeer();  // stops accepting and waits for the connection being served
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  void run(Serve serve);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Blocking helpers for a peer's connection.
// Up to and including the first empty line; what came when the stream ended first.
std::string read_head(int connection, std::chrono::milliseconds limit = std::chrono::seconds(5));
// Everything until the stream ends or nothing arrives for `quiet`.
std::string read_until_quiet(int connection, std::chrono::milliseconds quiet);
// Exactly `size` bytes, or what came before the stream ended or `limit` passed.
std::string read_exactly(int connection, std::size_t size,
                         std::chrono::milliseconds limit = std::chrono::seconds(5));
void send_all(int connection, std::string_view bytes);
// Waits until the other side closes (or `limit` passes).
void wait_for_close(int connection, std::chrono::milliseconds limit);

// A loopback port on which nothing listens.
std::uint16_t refused_port();

}  // namespace zarn::host::diagnose::testing
