#include "platform/api/tls_engine.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/api/server_name.hpp"
#include "platform/sim/openssl_library.hpp"

namespace zarn::platform {
namespace {

// The error queue of this thread as one text, oldest first; emptied.
std::string take_openssl_errors() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += ": ";
    text += buffer;
  }
  return text;
}

// Empties this thread's error queue before a call, so that a failure's text (and
// SSL_get_error) sees that call's errors only. Looking first is cheaper than clearing a
// queue that is empty, as it is before nearly every call: clearing it anyway cost about a
// twentieth of a frame's send.
void clear_openssl_errors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

[[nodiscard]] core::Error openssl_error(std::string_view fallback) {
  std::string text = take_openssl_errors();
  return core::Error(text.empty() ? std::string(fallback) : std::move(text));
}

struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};

// The latest resumable session per server name, shared by the sessions of the process.
class SessionCache {
 public:
  void store(const std::string& name, SSL_SESSION* session) {
    std::lock_guard lock(mutex_);
    sessions_[name].reset(session);
  }
  // A new reference to the session for `name`, or null.
  SSL_SESSION* find(const std::string& name) {
    std::lock_guard lock(mutex_);
    const auto found = sessions_.find(name);
    if (found == sessions_.end() || !found->second) return nullptr;
    SSL_SESSION_up_ref(found->second.get());
    return found->second.get();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<SSL_SESSION, SslDeleter>> sessions_;
};

class OpenSslEngine;

struct ClientConfig {
  SSL_CTX* context = nullptr;  // lives as long as the process
  int engine_index = -1;       // SSL ex-data slot of the owning engine
  SessionCache sessions;
  BIO_METHOD* output_method = nullptr;  // lives as long as the process
};

// The records a session writes, kept until the socket took them. The write BIO appends
// here and the socket is written from here: one copy per record, as few as a memory BIO
// read back into a buffer would need two.
struct OutputBuffer {
  std::vector<std::uint8_t> bytes;
  std::size_t sent = 0;  // of bytes
};

int append_output(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  auto* out = static_cast<OutputBuffer*>(BIO_get_data(bio));
  // As bytes, so that the insert is one memmove rather than a conversion of each char.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  out->bytes.insert(out->bytes.end(), bytes, bytes + size);
  *written = size;
  return 1;
}

long control_output(BIO*, int command, long, void*) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int create_output(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* make_output_method() {
  BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls output");
  if (method == nullptr) return nullptr;
  if (BIO_meth_set_write_ex(method, append_output) != 1 ||
      BIO_meth_set_ctrl(method, control_output) != 1 ||
      BIO_meth_set_create(method, create_output) != 1) {
    BIO_meth_free(method);
    return nullptr;
  }
  return method;
}

int verify_certificate(X509_STORE_CTX* store, void* config);
int keep_new_session(SSL* ssl, SSL_SESSION* session);

ClientConfig* config_of(SSL_CTX* context) {
  return static_cast<ClientConfig*>(SSL_CTX_get_app_data(context));
}

[[nodiscard]] core::Result<ClientConfig*> build_client_config() {
  init_openssl();
  auto config = std::make_unique<ClientConfig>();
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr)
    return std::unexpected(
        openssl_error("SSL_CTX_new failed").context("building the TLS client configuration"));
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1) {
    core::Error error = openssl_error("the protocol versions were refused")
                            .context("setting the TLS protocol versions (1.2 and 1.3)");
    SSL_CTX_free(context);
    return std::unexpected(std::move(error));
  }
  config->output_method = make_output_method();
  if (config->output_method == nullptr) {
    SSL_CTX_free(context);
    return std::unexpected(
        openssl_error("BIO_meth_new failed").context("building the TLS client configuration"));
  }
  config->engine_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  SSL_CTX_set_app_data(context, config.get());
  // The server's certificate is checked once, at the handshake: a renegotiation, which
  // could present another one, is refused.
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(context, verify_certificate, config.get());
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(context, keep_new_session);
  config->context = context;
  return config.release();
}

// The one configuration of the process, built on first use (a failure is kept too).
const core::Result<ClientConfig*>& shared_config() {
  static const core::Result<ClientConfig*> config = build_client_config();
  return config;
}

class OpenSslEngine final : public TlsEngine {
 public:
  OpenSslEngine(ClientConfig& config, std::string server_name)
      : config_(config), server_name_(std::move(server_name)) {}

  [[nodiscard]] core::Result<> open(ServerNameKind kind) {
    ssl_.reset(SSL_new(config_.context));
    if (!ssl_) return std::unexpected(openssl_error("SSL_new failed"));
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(config_.output_method);
    if (in == nullptr || out == nullptr) {
      BIO_free(in);
      BIO_free(out);
      return std::unexpected(openssl_error("BIO_new failed"));
    }
    BIO_set_mem_eof_return(in, -1);  // an empty input means "more to come"
    BIO_set_data(out, &output_);
    SSL_set_bio(ssl_.get(), in, out);
    in_ = in;
    SSL_set_ex_data(ssl_.get(), config_.engine_index, this);
    SSL_set_connect_state(ssl_.get());
    if (kind == ServerNameKind::Dns &&
        SSL_set_tlsext_host_name(ssl_.get(), server_name_.c_str()) != 1)
      return std::unexpected(openssl_error("the server name was refused"));
    if (SSL_SESSION* session = config_.sessions.find(server_name_)) {
      SSL_set_session(ssl_.get(), session);
      SSL_SESSION_free(session);
    }
    return {};
  }

  [[nodiscard]] core::Result<Progress> handshake() override {
    if (failure_) return std::unexpected(*failure_);
    clear_openssl_errors();
    const int result = SSL_connect(ssl_.get());
    if (result == 1) return Progress::Done;
    switch (SSL_get_error(ssl_.get(), result)) {
      case SSL_ERROR_WANT_READ:
        return Progress::NeedInput;
      case SSL_ERROR_WANT_RETRY_VERIFY:
        return Progress::NeedVerification;
      default:
        break;
    }
    if (verdict_ && !*verdict_) {
      failure_ = verdict_->error();
      ERR_clear_error();
    } else {
      failure_ = openssl_error("the TLS handshake failed");
    }
    return std::unexpected(*failure_);
  }

  std::vector<DerCertificate> peer_chain() const override { return chain_; }

  void set_verdict(core::Result<> verdict) override { verdict_ = std::move(verdict); }

  void feed(std::span<const std::uint8_t> bytes) override {
    if (bytes.empty()) return;
    BIO_write(in_, bytes.data(), static_cast<int>(bytes.size()));
  }

  [[nodiscard]] core::Result<> encrypt(std::span<const std::uint8_t> plain) override {
    if (failure_) return std::unexpected(*failure_);
    if (plain.empty()) return {};
    clear_openssl_errors();
    std::size_t written = 0;
    if (SSL_write_ex(ssl_.get(), plain.data(), plain.size(), &written) != 1) {
      failure_ = openssl_error("the TLS write failed");
      return std::unexpected(*failure_);
    }
    return {};
  }

  [[nodiscard]] core::Result<Decrypted> decrypt(std::span<std::uint8_t> into) override {
    if (failure_) return std::unexpected(*failure_);
    if (into.empty()) return Decrypted{};
    clear_openssl_errors();
    std::size_t read = 0;
    const int result = SSL_read_ex(ssl_.get(), into.data(), into.size(), &read);
    if (result == 1) return Decrypted{.bytes = read};
    switch (SSL_get_error(ssl_.get(), result)) {
      case SSL_ERROR_WANT_READ:
        return Decrypted{};
      case SSL_ERROR_ZERO_RETURN:
        return Decrypted{.closed = true};
      default:
        failure_ = openssl_error("the TLS read failed");
        return std::unexpected(*failure_);
    }
  }

  std::span<const std::uint8_t> output() const override {
    return std::span<const std::uint8_t>(output_.bytes).subspan(output_.sent);
  }

  void consume_output(std::size_t count) override {
    output_.sent = std::min(output_.bytes.size(), output_.sent + count);
    if (output_.sent == output_.bytes.size()) {
      output_.bytes.clear();  // keeps its capacity for the next records
      output_.sent = 0;
    }
  }

  // The certificate callback: the first call keeps the chain and suspends the
  // handshake; the call after set_verdict gives the verdict. A resumed session skips
  // it: resumption is only offered under the name whose check admitted the session.
  int on_verify(X509_STORE_CTX* store) {
    if (verdict_) {
      if (*verdict_) return 1;
      X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
    chain_.clear();
    if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store)) {
      for (int i = 0; i < sk_X509_num(sent); ++i) chain_.push_back(to_der(sk_X509_value(sent, i)));
    } else if (X509* leaf = X509_STORE_CTX_get0_cert(store)) {
      chain_.push_back(to_der(leaf));
    }
    // Returning 1 after this suspends the handshake: SSL_ERROR_WANT_RETRY_VERIFY.
    return SSL_set_retry_verify(ssl_.get());
  }

  void on_new_session(SSL_SESSION* session) { config_.sessions.store(server_name_, session); }

 private:
  static DerCertificate to_der(X509* certificate) {
    const int size = i2d_X509(certificate, nullptr);
    if (size <= 0) return {};
    DerCertificate der(static_cast<std::size_t>(size));
    unsigned char* cursor = der.data();
    i2d_X509(certificate, &cursor);
    return der;
  }

  ClientConfig& config_;
  const std::string server_name_;
  std::unique_ptr<SSL, SslDeleter> ssl_;
  BIO* in_ = nullptr;    // owned by ssl_
  OutputBuffer output_;  // what the session's write BIO wrote
  std::vector<DerCertificate> chain_;
  std::optional<core::Result<>> verdict_;
  std::optional<core::Error> failure_;
};

OpenSslEngine* engine_of(SSL* ssl) {
  ClientConfig* config = config_of(SSL_get_SSL_CTX(ssl));
  return static_cast<OpenSslEngine*>(SSL_get_ex_data(ssl, config->engine_index));
}

int verify_certificate(X509_STORE_CTX* store, void* /*config*/) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return 0;
  return engine_of(ssl)->on_verify(store);
}

// Keeps a copy of the session: the original is marked as not resumable when its
// connection ends without a close_notify, which is how most connections end here.
int keep_new_session(SSL* ssl, SSL_SESSION* session) {
  if (SSL_SESSION* copy = SSL_SESSION_dup(session)) engine_of(ssl)->on_new_session(copy);
  return 0;
}

}  // namespace

core::Result<std::unique_ptr<TlsEngine>> make_tls_client(std::string_view server_name) {
  const core::Result<ClientConfig*>& config = shared_config();
  if (!config) return std::unexpected(config.error());
  const std::optional<ServerNameKind> kind = classify_server_name(server_name);
  if (!kind) return core::fail("invalid dns name");
  auto engine = std::make_unique<OpenSslEngine>(**config, std::string(server_name));
  if (auto opened = engine->open(*kind); !opened) return std::unexpected(opened.error());
  return engine;
}

}  // namespace zarn::platform
