/*
 * Runs a blocking OpenSSL server on a loopback socket for tests. The constructor sets up the
 * context (versions, SNI callback, chain and key), binds an ephemeral port, and starts serve on
 * its own thread. serve accepts the connections in turn and stores what it saw of each in seen_
 * under the mutex. The destructor joins through finish before it closes the listener and frees the
 * context the thread uses.
 */
#include "connection/tls/testing/tls_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/sim/openssl_library.hpp"

namespace zarn::host::tls::testing {
namespace {

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test TLS server: ") + what);
}

// Records the SNI of the connection in its Seen (ex-data of the SSL).
int record_server_name(SSL* ssl, int* /*alert*/, void* /*arg*/) {
  // serve sets the app data to the connection's local Seen before the handshake, so this pointer
  // is valid while the callback runs.
  auto* seen = static_cast<TlsTestServer::Seen*>(SSL_get_app_data(ssl));
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) seen->sni = name;
  return SSL_TLSEXT_ERR_OK;
}

void load_identity(SSL_CTX* context, const TestIdentity& identity) {
  BIO* chain =
      BIO_new_mem_buf(identity.chain_pem.data(), static_cast<int>(identity.chain_pem.size()));
  X509* leaf = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr);
  require(leaf != nullptr && SSL_CTX_use_certificate(context, leaf) == 1, "certificate");
  X509_free(leaf);
  // The first PEM block is the leaf. Each block after it is added as an extra chain certificate,
  // which SSL_CTX_add0_chain_cert then owns.
  while (X509* extra = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr))
    SSL_CTX_add0_chain_cert(context, extra);
  // Reading past the last PEM block leaves an error on OpenSSL's error queue, which is cleared
  // here.
  ERR_clear_error();
  BIO_free(chain);
  BIO* key_bio =
      BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  require(key != nullptr && SSL_CTX_use_PrivateKey(context, key) == 1, "key");
  EVP_PKEY_free(key);
  BIO_free(key_bio);
}

}  // namespace

TlsTestServer::TlsTestServer(Options options) {
  platform::init_openssl();
  context_ = SSL_CTX_new(TLS_server_method());
  require(context_ != nullptr, "SSL_CTX_new");
  if (options.max_version < TLS1_2_VERSION) {  // old versions need the lowest security level
    SSL_CTX_set_security_level(context_, 0);
    SSL_CTX_set_cipher_list(context_, "DEFAULT@SECLEVEL=0");
  }
  SSL_CTX_set_min_proto_version(context_, options.min_version);
  SSL_CTX_set_max_proto_version(context_, options.max_version);
  SSL_CTX_set_tlsext_servername_callback(context_, record_server_name);
  load_identity(context_, options.identity);

  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  require(listener_ >= 0, "socket");
  // The address is zeroed, so sin_port is 0 and bind picks a free port. getsockname then reads
  // which port it picked.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  require(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
  require(::listen(listener_, 8) == 0, "listen");
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // seen_ is sized before the thread starts, so serve writes each connection's slot by index.
  // Slots of connections that never arrive stay at their defaults.
  seen_.resize(static_cast<std::size_t>(options.connections));
  thread_ =
      std::thread([this, options = std::move(options)]() mutable { serve(std::move(options)); });
}

TlsTestServer::~TlsTestServer() {
  finish();
  ::close(listener_);
  SSL_CTX_free(context_);
}

void TlsTestServer::uncork(SSL* ssl) {
  const int off = 0;
  ::setsockopt(SSL_get_fd(ssl), IPPROTO_TCP, TCP_CORK, &off, sizeof off);
}

std::vector<TlsTestServer::Seen> TlsTestServer::finish() {
  // The joinable check lets finish run twice, for example from a test and then from the
  // destructor. The records are returned by copy.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  return seen_;
}

void TlsTestServer::serve(Options options) {
  for (int i = 0; i < options.connections; ++i) {
    pollfd waiting{.fd = listener_, .events = POLLIN, .revents = 0};
    // Waits up to 10 s for each client. A timeout or a failed accept ends serving early.
    if (::poll(&waiting, 1, 10'000) <= 0) return;  // the client never came
    const int connection = ::accept(listener_, nullptr, nullptr);
    if (connection < 0) return;
    Seen seen;
    SSL* ssl = SSL_new(context_);
    SSL_set_app_data(ssl, &seen);
    SSL_set_fd(ssl, connection);
    const int cork = options.cork ? 1 : 0;
    ::setsockopt(connection, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
    if (SSL_accept(ssl) == 1) {
      seen.handshake_done = true;
      seen.resumed = SSL_session_reused(ssl) == 1;
      options.session(ssl);
    }
    // Cleared for each connection, so a failed handshake's errors do not carry over into the next
    // connection.
    ERR_clear_error();
    SSL_free(ssl);
    ::close(connection);
    std::lock_guard lock(mutex_);
    seen_[static_cast<std::size_t>(i)] = seen;
  }
}

}  // namespace zarn::host::tls::testing
