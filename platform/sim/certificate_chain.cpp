#include "platform/api/certificate_chain.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "platform/api/server_name.hpp"
#include "platform/sim/openssl_library.hpp"

namespace zarn::platform {
namespace {

struct OpenSslDeleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
  void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
  void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};

template <class T>
using Owned = std::unique_ptr<T, OpenSslDeleter>;

Owned<X509> parse(const DerCertificate& der) {
  const unsigned char* cursor = der.data();
  return Owned<X509>(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
}

}  // namespace

core::Result<> check_server_certificate(std::span<const DerCertificate> chain,
                                        std::string_view server_name) {
  if (chain.empty()) return core::fail("the server sent no certificate");
  init_openssl();
  const std::optional<ServerNameKind> kind = classify_server_name(server_name);
  if (!kind) return core::fail("invalid dns name");

  Owned<X509> leaf = parse(chain.front());
  Owned<STACK_OF(X509)> intermediates(sk_X509_new_null());
  if (!leaf || !intermediates) return core::fail("the server's certificate could not be read");
  for (const DerCertificate& der : chain.subspan(1)) {
    Owned<X509> certificate = parse(der);
    if (!certificate) return core::fail("an intermediate certificate could not be read");
    if (sk_X509_push(intermediates.get(), certificate.get()) <= 0)
      return core::fail("out of memory");
    certificate.release();
  }

  // Built for each check, so that a change of the trusted roots applies at once.
  Owned<X509_STORE> store(X509_STORE_new());
  Owned<X509_STORE_CTX> context(X509_STORE_CTX_new());
  if (!store || !context || X509_STORE_set_default_paths(store.get()) != 1 ||
      X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), intermediates.get()) != 1) {
    ERR_clear_error();
    return core::fail("the certificate store could not be opened");
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
  const std::string name(server_name);
  const int named = *kind == ServerNameKind::Dns
                        ? X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0)
                        : X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  if (named != 1 || X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER) != 1) {
    ERR_clear_error();
    return core::fail("the server name could not be set for the check");
  }
  const int verified = X509_verify_cert(context.get());
  ERR_clear_error();
  if (verified == 1) return {};
  return core::fail(X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get())));
}

}  // namespace zarn::platform
