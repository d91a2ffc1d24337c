/*
 * Generates a throwaway PKI with OpenSSL: P-256 keys, a self-signed root, an intermediate CA
 * signed by the root, two leaves issued by the intermediate, and one self-signed leaf, all
 * returned as PEM text. make_certificate makes a CA or a leaf depending on whether subject
 * alternative names are given. It makes a self-signed or an issued certificate depending on
 * whether an issuer is given. Any failing OpenSSL step throws std::runtime_error through require.
 */
#include "connection/tls/testing/test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "platform/sim/openssl_library.hpp"

namespace zarn::host::tls::testing {
namespace {

// One deleter type covers the three OpenSSL handle types, chosen by overload, so each unique_ptr
// frees its handle with the matching free call.
struct Deleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* certificate) const { X509_free(certificate); }
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter>;
using Certificate = std::unique_ptr<X509, Deleter>;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  require(key != nullptr, "key generation");
  return key;
}

void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Setting both issuer and subject lets issuer-dependent extensions such as the authority key
  // identifier read the issuer's own key identifier.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  require(extension != nullptr, "extension");
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

struct Request {
  const char* common_name;
  const char* subject_alt_names = nullptr;  // null for a CA
  X509* issuer = nullptr;                   // null: self-signed
  EVP_PKEY* issuer_key = nullptr;
};

Certificate make_certificate(const Request& request, EVP_PKEY* key) {
  // The counter is process-wide, so each certificate made gets a distinct serial number.
  static long serial = 1;
  Certificate certificate(X509_new());
  require(certificate != nullptr, "X509_new");
  X509* c = certificate.get();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  // The certificate is valid from one hour before now until 30 days after.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600L * 24 * 30);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(request.common_name), -1, -1,
                             0);
  // Without an issuer the certificate names itself as issuer and, further down, signs with its own
  // key.
  X509* issuer = request.issuer != nullptr ? request.issuer : c;
  X509_set_issuer_name(c, X509_get_subject_name(issuer));
  X509_set_pubkey(c, key);
  // Missing subject alternative names marks a CA, with CA:TRUE and certificate-signing key usage.
  // Otherwise the certificate is a TLS server leaf.
  if (request.subject_alt_names == nullptr) {
    add_extension(c, issuer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(c, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(c, issuer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(c, issuer, NID_key_usage, "critical,digitalSignature");
    add_extension(c, issuer, NID_ext_key_usage, "serverAuth");
    add_extension(c, issuer, NID_subject_alt_name, request.subject_alt_names);
  }
  add_extension(c, issuer, NID_subject_key_identifier, "hash");
  // Only issued certificates carry an authority key identifier that points to their issuer's key.
  if (request.issuer != nullptr) add_extension(c, issuer, NID_authority_key_identifier, "keyid");
  EVP_PKEY* signer = request.issuer_key != nullptr ? request.issuer_key : key;
  require(X509_sign(c, signer, EVP_sha256()) > 0, "signing");
  return certificate;
}

std::string to_pem(X509* certificate) {
  std::unique_ptr<BIO, Deleter> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), certificate);
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer and returns its length. The string copies
  // those bytes before the BIO is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string to_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, Deleter> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

TestPki TestPki::make() {
  platform::init_openssl();
  TestPki pki;
  Key root_key = make_key();
  Certificate root = make_certificate({.common_name = "Tavrel Test Root"}, root_key.get());
  Key ca_key = make_key();
  Certificate ca = make_certificate(
      {.common_name = "Tavrel Test Issuing CA", .issuer = root.get(), .issuer_key = root_key.get()},
      ca_key.get());
  pki.root_pem = to_pem(root.get());

  auto issue = [&](const char* common_name, const char* names) {
    Key key = make_key();
    Certificate leaf = make_certificate({common_name, names, ca.get(), ca_key.get()}, key.get());
    // The chain holds the leaf and then the intermediate, never the root, so a client must already
    // trust the root.
    return TestIdentity{to_pem(leaf.get()) + to_pem(ca.get()), to_pem(key.get())};
  };
  pki.issued = issue("localhost", "DNS:localhost,IP:127.0.0.1,DNS:api.tavrel.test");
  pki.wrong_name = issue("other.tavrel.test", "DNS:other.tavrel.test");

  Key self_key = make_key();
  // It has subject alternative names, so it gets leaf extensions, but it has no issuer, so it
  // signs itself and does not chain to the root.
  Certificate self = make_certificate(
      {.common_name = "localhost", .subject_alt_names = "DNS:localhost,IP:127.0.0.1"},
      self_key.get());
  pki.self_signed = TestIdentity{to_pem(self.get()), to_pem(self_key.get())};
  return pki;
}

void TestPki::trust_root(const std::string& path) const {
  // Writes the root to `path`, then points SSL_CERT_FILE at it and SSL_CERT_DIR at a directory
  // that does not exist. Both variables are set for the whole process.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << root_pem;
  ::setenv("SSL_CERT_FILE", path.c_str(), 1);
  ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
}

}  // namespace zarn::host::tls::testing
