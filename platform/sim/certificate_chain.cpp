#include "platform/api/certificate_chain.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/api/certificate_rules.hpp"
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

// The browsers' security level for certificates: 112 bits, which refuses RSA keys under
// 2048 bits and signatures over MD5 or SHA-1 below the trust anchor.
constexpr int kAuthLevel = 2;

bool has_dns_name(X509* leaf) {
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  bool found = false;
  for (int i = 0; !found && i < sk_GENERAL_NAME_num(names); ++i)
    found = sk_GENERAL_NAME_value(names, i)->type == GEN_DNS;
  GENERAL_NAMES_free(names);
  return found;
}

std::string object_text(const ASN1_OBJECT* object) {
  std::array<char, 128> text{};
  if (object == nullptr || OBJ_obj2txt(text.data(), static_cast<int>(text.size()), object, 1) <= 0)
    return {};
  return text.data();
}

std::string signature_oid(const X509* certificate) {
  const ASN1_OBJECT* algorithm = nullptr;
  X509_ALGOR_get0(&algorithm, nullptr, nullptr, X509_get0_tbs_sigalg(certificate));
  return object_text(algorithm);
}

// The named curve of an EC key's algorithm parameters, or empty.
std::string curve_oid(const X509_ALGOR* parameters) {
  int type = V_ASN1_UNDEF;
  const void* value = nullptr;
  if (parameters != nullptr) X509_ALGOR_get0(nullptr, &type, &value, parameters);
  return type == V_ASN1_OBJECT ? object_text(static_cast<const ASN1_OBJECT*>(value)) : "";
}

std::optional<std::vector<std::string>> extended_key_usage(X509* certificate) {
  if (X509_get_ext_by_NID(certificate, NID_ext_key_usage, -1) < 0) return std::nullopt;
  auto* usage = static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(certificate, NID_ext_key_usage, nullptr, nullptr));
  std::vector<std::string> purposes;
  for (int i = 0; i < sk_ASN1_OBJECT_num(usage); ++i)
    purposes.push_back(object_text(sk_ASN1_OBJECT_value(usage, i)));
  EXTENDED_KEY_USAGE_free(usage);
  return purposes;
}

std::optional<std::uint8_t> key_usage(X509* certificate) {
  if (X509_get_ext_by_NID(certificate, NID_key_usage, -1) < 0) return std::nullopt;
  if ((X509_get_extension_flags(certificate) & EXFLAG_KUSAGE) == 0) return 0;  // unreadable
  return static_cast<std::uint8_t>(X509_get_key_usage(certificate) & 0xFF);
}

// One certificate as the certificate rules see it.
certificate_rules::ChainElement element_of(X509* certificate) {
  certificate_rules::ChainElement element;
  element.signature_algorithm = signature_oid(certificate);
  ASN1_OBJECT* algorithm = nullptr;
  X509_ALGOR* parameters = nullptr;
  X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, &parameters,
                         X509_get_X509_PUBKEY(certificate));
  element.key_algorithm = object_text(algorithm);
  element.key_curve = curve_oid(parameters);
  const EVP_PKEY* key = X509_get0_pubkey(certificate);
  if (const int type = EVP_PKEY_get_base_id(key); type == EVP_PKEY_RSA || type == EVP_PKEY_RSA_PSS)
    element.rsa_key_bits = static_cast<std::uint32_t>(EVP_PKEY_get_bits(key));
  element.ca = (X509_get_extension_flags(certificate) & EXFLAG_CA) != 0;
  element.extended_key_usage = extended_key_usage(certificate);
  element.key_usage = key_usage(certificate);
  return element;
}

// The chain OpenSSL built, whole or as far as it got: leaf first.
std::vector<certificate_rules::ChainElement> chain_elements(X509_STORE_CTX* context) {
  const STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context);
  std::vector<certificate_rules::ChainElement> elements;
  for (int i = 0; i < sk_X509_num(chain); ++i)
    elements.push_back(element_of(sk_X509_value(chain, i)));
  return elements;
}

// The same texts as every platform gives for the faults the certificate rules name;
// nothing for the others, which keep OpenSSL's text.
std::optional<std::string> rule_text(X509_STORE_CTX* context, X509* leaf, ServerNameKind kind) {
  namespace rules = certificate_rules;
  X509* certificate = X509_STORE_CTX_get_current_cert(context);
  switch (X509_STORE_CTX_get_error(context)) {
    case X509_V_ERR_CA_MD_TOO_WEAK:
      if (certificate == nullptr) break;
      if (const auto digest = rules::weak_digest(signature_oid(certificate)))
        return rules::weak_signature_text(*digest);
      break;
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
      if (certificate == nullptr) break;
      if (const int type = EVP_PKEY_get_base_id(X509_get0_pubkey(certificate));
          type == EVP_PKEY_RSA || type == EVP_PKEY_RSA_PSS)
        return std::string(rules::kShortRsaKey);
      break;
    case X509_V_ERR_INVALID_CA:
      if (certificate != nullptr && X509_check_ca(certificate) != 1)
        return std::string(rules::kNotACa);
      break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
      if (kind == ServerNameKind::Dns && !has_dns_name(leaf)) return std::string(rules::kNoDnsName);
      break;
    default:
      break;
  }
  return std::nullopt;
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
  X509_VERIFY_PARAM_set_auth_level(param, kAuthLevel);
  // A DNS name matches the leaf's DNS names only, never its subject's common name, and a
  // wildcard only as a whole left-most label.
  X509_VERIFY_PARAM_set_hostflags(
      param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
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
  // The rules judge the chain OpenSSL built before its own verdict counts, as on Windows
  // (where they run before the chain's trust status): their text wins over OpenSSL's
  // for the same fault (a clientAuth-only intermediate: "unsuitable certificate
  // purpose"), and they refuse what OpenSSL passes (a CA without CA:true but allowed to
  // sign certificates, keys browsers do not take, an ECDSA leaf that may not sign).
  if (auto fault = certificate_rules::chain_fault(chain_elements(context.get())))
    return core::fail(std::move(*fault));
  if (verified == 1) return {};
  if (auto text = rule_text(context.get(), leaf.get(), *kind)) return core::fail(std::move(*text));
  return core::fail(X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get())));
}

}  // namespace zarn::platform
