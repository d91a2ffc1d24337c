#pragma once

// A TLS server on loopback for tests: blocking OpenSSL on a thread of its own, serving
// a given number of connections one after another, each with `session` once its
// handshake is done.

#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connection/tls/testing/test_pki.hpp"

namespace zarn::host::tls::testing {

class TlsTestServer {
 public:
  struct Options {
    TestIdentity identity;
    int min_version = TLS1_2_VERSION;
    int max_version = TLS1_3_VERSION;
    int connections = 1;
    // Holds back partial TCP segments during the handshake (TCP_CORK): the handshake's
    // last bytes then leave together with what `session` writes before it calls
    // uncork().
    bool cork = false;
    std::function<void(SSL*)> session = [](SSL*) {};
  };

  // What the server saw of one connection.
  struct Seen {
    std::optional<std::string> sni;  // the server name the client sent, if any
    bool handshake_done = false;
    bool resumed = false;
  };

  explicit TlsTestServer(Options options);

  // Sends what the connection of `ssl` holds back.
  static void uncork(SSL* ssl);
  ~TlsTestServer();  // waits for the connections to end
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Waits for the served connections to end; what the server saw of each.
  std::vector<Seen> finish();

 private:
  void serve(Options options);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  SSL_CTX* context_ = nullptr;
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

}  // namespace zarn::host::tls::testing
