#pragma once

// The reference's server connection: TCP, TLS (OpenSSL) and the WebSocket upgrade the
// host makes, then one thread that sends each handed-over frame as a masked binary
// WebSocket frame, one TLS write per frame, and reads only when the server has sent
// something (a Ping is answered with its Pong).

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "connection/ws/frame_reader.hpp"
#include "tools/stream-reference/handoff.hpp"
#include "tools/stream-reference/session.hpp"

namespace zarn::reference {

struct ServerOptions {
  std::string address;  // the IP address connected to
  std::uint16_t port = 443;
  std::string name;  // the name the certificate is checked against (SNI unless an address)
  std::string ca_file;
  std::string token;
  std::string capture;  // the capture handle the upgrade names
};

class ServerSocket {
 public:
  ServerSocket() = default;
  ServerSocket(const ServerSocket&) = delete;
  ServerSocket& operator=(const ServerSocket&) = delete;
  ~ServerSocket();

  // Connects, checks the certificate and upgrades; an error text when that fails.
  std::string open(const ServerOptions& options);

  // Sends until `closing` is set (then the batches still queued, a Close 1000, and a wait
  // of at most 2 s for the server's), or the connection fails. Returns an error text, or
  // nothing after a clean close.
  std::string run(BatchRing& batches, const Wake& batch_ready, const std::atomic<bool>& closing);

 private:
  std::string send_frame(const std::uint8_t* payload, std::size_t size);
  std::string write_all(const std::uint8_t* bytes, std::size_t size);
  // Takes what the server sent; true once its Close has arrived.
  std::string read_server(bool& closed);
  std::string take_server_bytes(const std::uint8_t* bytes, std::size_t size, bool& closed);
  std::string close();

  int fd_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  host::ws::FrameReader frames_;
  std::array<std::uint8_t, 16 * 1024> read_buffer_{};
  std::vector<std::uint8_t> wire_;  // the frame being sent, masked
};

}  // namespace zarn::reference
