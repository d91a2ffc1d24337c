/*
 * Checks a server's certificate chain, given as DER certificates with the leaf first, using the
 * Windows CryptoAPI in a fixed order that decides which error a bad chain gets. The leaf is
 * decoded on its own and the rest go into a new in-memory store, from which
 * CertGetCertificateChain builds a chain for server authentication. The built chain's certificates
 * are described as rules::ChainElement values and judged by certificate_rules, then its trust
 * status bits are checked. Next the server name is matched against the leaf's alternative names,
 * and last the SSL chain policy runs with its own name check turned off. Each failure becomes a
 * core::Error.
 */
#include "platform/api/certificate_chain.hpp"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/api/certificate_rules.hpp"
#include "platform/api/os_error.hpp"
#include "platform/api/server_name.hpp"
#include "platform/win32/wide.hpp"
#include "runtime/asio.hpp"

namespace zarn::platform {
namespace {

namespace rules = certificate_rules;

// One deleter serves all three handle kinds: overload resolution picks the matching free function
// by pointer type, and the store is held as void* because HCERTSTORE is a void pointer.
struct ChainDeleter {
  void operator()(const CERT_CONTEXT* certificate) const {
    ::CertFreeCertificateContext(certificate);
  }
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { ::CertFreeCertificateChain(chain); }
  void operator()(void* store) const { ::CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// SECURITY_FLAG_IGNORE_CERT_CN_INVALID of the SSL policy's checks (defined with WinINet).
constexpr DWORD kIgnoreNameMismatch = 0x00001000;

// This reads GetLastError at once, so it must be called directly after the failing API call,
// before anything else can change the thread's last error.
[[nodiscard]] core::Error last_error(std::string_view what) {
  return to_error(OsError{::GetLastError()}).context(std::string(what));
}

// When os_error_message has no text for the code and answers "Unknown error", the rules' own
// wording for that code is used if they have one.
[[nodiscard]] core::Error code_error(DWORD code) {
  std::string text = os_error_message(code);
  if (text == "Unknown error") {  // a message table without it (Wine)
    if (const auto known = rules::policy_text(code)) text = std::string(*known);
  }
  return core::Error::os(static_cast<std::uint32_t>(code), text);
}

// These tie the rules' trust bit constants to the wincrypt values, so trust_fault can be given
// dwErrorStatus unchanged; any mismatch stops the build.
static_assert(rules::trust::kNotTimeValid == CERT_TRUST_IS_NOT_TIME_VALID);
static_assert(rules::trust::kNotTimeNested == CERT_TRUST_IS_NOT_TIME_NESTED);
static_assert(rules::trust::kRevoked == CERT_TRUST_IS_REVOKED);
static_assert(rules::trust::kNotSignatureValid == CERT_TRUST_IS_NOT_SIGNATURE_VALID);
static_assert(rules::trust::kNotValidForUsage == CERT_TRUST_IS_NOT_VALID_FOR_USAGE);
static_assert(rules::trust::kUntrustedRoot == CERT_TRUST_IS_UNTRUSTED_ROOT);
static_assert(rules::trust::kRevocationStatusUnknown == CERT_TRUST_REVOCATION_STATUS_UNKNOWN);
static_assert(rules::trust::kCyclic == CERT_TRUST_IS_CYCLIC);
static_assert(rules::trust::kInvalidExtension == CERT_TRUST_INVALID_EXTENSION);
static_assert(rules::trust::kInvalidPolicyConstraints == CERT_TRUST_INVALID_POLICY_CONSTRAINTS);
static_assert(rules::trust::kInvalidBasicConstraints == CERT_TRUST_INVALID_BASIC_CONSTRAINTS);
static_assert(rules::trust::kInvalidNameConstraints == CERT_TRUST_INVALID_NAME_CONSTRAINTS);
static_assert(rules::trust::kNotSupportedNameConstraint ==
              CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT);
static_assert(rules::trust::kNotDefinedNameConstraint ==
              CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT);
static_assert(rules::trust::kNotPermittedNameConstraint ==
              CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT);
static_assert(rules::trust::kExcludedNameConstraint == CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT);
static_assert(rules::trust::kPartialChain == CERT_TRUST_IS_PARTIAL_CHAIN);
static_assert(rules::trust::kCtlNotTimeValid == CERT_TRUST_CTL_IS_NOT_TIME_VALID);
static_assert(rules::trust::kCtlNotSignatureValid == CERT_TRUST_CTL_IS_NOT_SIGNATURE_VALID);
static_assert(rules::trust::kCtlNotValidForUsage == CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE);
static_assert(rules::trust::kWeakSignature == CERT_TRUST_HAS_WEAK_SIGNATURE);
static_assert(rules::trust::kOfflineRevocation == CERT_TRUST_IS_OFFLINE_REVOCATION);
static_assert(rules::trust::kNoIssuanceChainPolicy == CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY);
static_assert(rules::trust::kExplicitDistrust == CERT_TRUST_IS_EXPLICIT_DISTRUST);
static_assert(rules::trust::kNotSupportedCriticalExtension ==
              CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT);

// Owns the buffer that CryptDecodeObjectEx allocates under CRYPT_DECODE_ALLOC_FLAG, which is freed
// with LocalFree; LocalFree of null does nothing, so a Decoded that was never filled frees
// nothing.
template <class Info>
struct Decoded {
  Info* info = nullptr;
  ~Decoded() { ::LocalFree(info); }
};

// Decodes the extension `oid` of `certificate` as `structure` into `out`; false when it is
// absent or cannot be read.
template <class Info>
bool decode_extension(const CERT_CONTEXT* certificate, const char* oid, const char* structure,
                      Decoded<Info>& out) {
  const CERT_EXTENSION* extension = ::CertFindExtension(oid, certificate->pCertInfo->cExtension,
                                                        certificate->pCertInfo->rgExtension);
  if (extension == nullptr) return false;
  // size receives the allocated length but is not used afterwards; callers read only the typed
  // pointer in out.info.
  DWORD size = 0;
  return ::CryptDecodeObjectEx(X509_ASN_ENCODING, structure, extension->Value.pbData,
                               extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &out.info,
                               &size) != FALSE;
}

// Whether one of the leaf's subject alternative names satisfies `match`.
template <class Match>
bool any_alt_name(const CERT_CONTEXT* leaf, Match match) {
  Decoded<CERT_ALT_NAME_INFO> names;
  // A missing alternative-name extension, or one that will not decode, counts as no match.
  if (!decode_extension(leaf, szOID_SUBJECT_ALT_NAME2, X509_ALTERNATE_NAME, names)) return false;
  return std::any_of(names.info->rgAltEntry, names.info->rgAltEntry + names.info->cAltEntry, match);
}

bool names_ip_address(const CERT_CONTEXT* leaf, const std::vector<std::uint8_t>& address) {
  return any_alt_name(leaf, [&](const CERT_ALT_NAME_ENTRY& entry) {
    if (entry.dwAltNameChoice != CERT_ALT_NAME_IP_ADDRESS) return false;
    const CRYPT_DATA_BLOB& blob = entry.IPAddress;
    // The four-iterator std::equal also requires equal lengths, so a 4-byte IPv4 address never
    // matches a 16-byte IPv6 entry.
    return std::equal(address.begin(), address.end(), blob.pbData, blob.pbData + blob.cbData);
  });
}

// This tells apart a leaf with no DNS names at all, which gets its own error (rules::kNoDnsName),
// from one whose DNS names all fail to match.
bool has_dns_name(const CERT_CONTEXT* leaf) {
  return any_alt_name(leaf, [](const CERT_ALT_NAME_ENTRY& entry) {
    return entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME;
  });
}

// Whether one of the leaf's DNS names matches the DNS name `host`.
bool names_dns_host(const CERT_CONTEXT* leaf, std::string_view host) {
  return any_alt_name(leaf, [&](const CERT_ALT_NAME_ENTRY& entry) {
    if (entry.dwAltNameChoice != CERT_ALT_NAME_DNS_NAME || entry.pwszDNSName == nullptr)
      return false;
    std::string pattern;
    for (const wchar_t* c = entry.pwszDNSName; *c != L'\0'; ++c) {
      // A non-ASCII unit rejects only this entry; the remaining entries are still tried.
      if (*c >= 0x80) return false;  // a DNS name is ASCII
      pattern.push_back(static_cast<char>(*c));
    }
    return rules::dns_name_matches(pattern, host);
  });
}

bool is_ca(const CERT_CONTEXT* certificate) {
  Decoded<CERT_BASIC_CONSTRAINTS2_INFO> constraints;
  // A missing or unreadable basic constraints extension counts as not a CA, just as fCA false
  // does.
  return decode_extension(certificate, szOID_BASIC_CONSTRAINTS2, X509_BASIC_CONSTRAINTS2,
                          constraints) &&
         constraints.info->fCA;
}

bool has_extension(const CERT_CONTEXT* certificate, const char* oid) {
  return ::CertFindExtension(oid, certificate->pCertInfo->cExtension,
                             certificate->pCertInfo->rgExtension) != nullptr;
}

std::optional<std::vector<std::string>> extended_key_usage(const CERT_CONTEXT* certificate) {
  // nullopt means the extension is absent, while an empty vector means it is present but
  // unreadable, so the rules can tell the two apart.
  if (!has_extension(certificate, szOID_ENHANCED_KEY_USAGE)) return std::nullopt;
  Decoded<CERT_ENHKEY_USAGE> usage;
  std::vector<std::string> purposes;  // none when it cannot be read
  if (decode_extension(certificate, szOID_ENHANCED_KEY_USAGE, X509_ENHANCED_KEY_USAGE, usage))
    purposes.assign(usage.info->rgpszUsageIdentifier,
                    usage.info->rgpszUsageIdentifier + usage.info->cUsageIdentifier);
  return purposes;
}

std::optional<std::uint8_t> key_usage(const CERT_CONTEXT* certificate) {
  // As in extended_key_usage, an absent extension gives nullopt and an unreadable one gives 0;
  // only the first byte of key usage bits is read, since the buffer is one byte.
  if (!has_extension(certificate, szOID_KEY_USAGE)) return std::nullopt;
  BYTE bits = 0;  // stays 0 when it cannot be read
  ::CertGetIntendedKeyUsage(kEncoding, certificate->pCertInfo, &bits, 1);
  return bits;
}

// A null OID becomes an empty string, so the comparisons in element_of never read through a null
// pointer.
std::string text_of(const char* oid) {
  return oid == nullptr ? std::string() : std::string(oid);
}

// One certificate as the certificate rules see it.
rules::ChainElement element_of(const CERT_CONTEXT* certificate) {
  CERT_INFO& info = *certificate->pCertInfo;
  CERT_PUBLIC_KEY_INFO& key = info.SubjectPublicKeyInfo;
  rules::ChainElement element;
  element.signature_algorithm = text_of(info.SignatureAlgorithm.pszObjId);
  element.key_algorithm = text_of(key.Algorithm.pszObjId);
  // Only RSA and RSA-PSS keys get a bit length, EC keys get a curve, and other key types get
  // neither.
  if (element.key_algorithm == rules::kRsaKey || element.key_algorithm == rules::kRsaPssKey)
    element.rsa_key_bits = ::CertGetPublicKeyLength(kEncoding, &key);
  if (element.key_algorithm == rules::kEcKey) {  // the parameters: the curve's OID in DER
    const CRYPT_OBJID_BLOB& curve = key.Algorithm.Parameters;
    // The curve's DER OID becomes its text form; one that cannot be read becomes the empty string.
    element.key_curve =
        rules::der_oid_text(std::span<const std::uint8_t>(curve.pbData, curve.cbData)).value_or("");
  }
  element.ca = is_ca(certificate);
  element.extended_key_usage = extended_key_usage(certificate);
  element.key_usage = key_usage(certificate);
  return element;
}

// The certificates of the built chain, leaf first, its trust anchor last.
std::vector<rules::ChainElement> chain_elements(const CERT_CHAIN_CONTEXT& chain) {
  std::vector<rules::ChainElement> elements;
  // Only the first simple chain is described, and a chain context with none gives an empty list.
  if (chain.cChain == 0) return elements;
  const CERT_SIMPLE_CHAIN& simple = *chain.rgpChain[0];
  for (DWORD i = 0; i < simple.cElement; ++i)
    elements.push_back(element_of(simple.rgpElement[i]->pCertContext));
  return elements;
}

std::optional<std::vector<std::uint8_t>> ip_address_bytes(std::string_view text) {
  std::error_code error;
  // The error_code overload reports failure through error instead of throwing, so a DNS name
  // simply yields nullopt.
  const asio::ip::address address = asio::ip::make_address(std::string(text), error);
  if (error) return std::nullopt;
  if (address.is_v4()) {
    // IPv4 gives 4 bytes and IPv6 gives 16, the lengths that X.509 IP address entries use.
    const auto bytes = address.to_v4().to_bytes();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }
  const auto bytes = address.to_v6().to_bytes();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace

core::Result<> check_server_certificate(std::span<const DerCertificate> chain,
                                        std::string_view server_name) {
  // An empty chain is refused before any CryptoAPI call is made.
  if (chain.empty()) return core::fail("the server sent no certificate");

  // The first certificate alone is the leaf, and the chain is built from it.
  std::unique_ptr<const CERT_CONTEXT, ChainDeleter> leaf(::CertCreateCertificateContext(
      kEncoding, chain.front().data(), static_cast<DWORD>(chain.front().size())));
  if (!leaf) return std::unexpected(last_error("the server's certificate could not be read"));

  // A new empty in-memory store holds only what the server sent; it is passed as the additional
  // store for chain building.
  std::unique_ptr<void, ChainDeleter> sent(
      ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!sent) return std::unexpected(last_error("a certificate store could not be opened"));
  // Every further certificate is added as sent. CERT_STORE_ADD_ALWAYS adds duplicates rather than
  // failing on them, and any certificate that will not decode fails the whole check.
  for (const DerCertificate& der : chain.subspan(1)) {
    if (!::CertAddEncodedCertificateToStore(sent.get(), kEncoding, der.data(),
                                            static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS,
                                            nullptr))
      return std::unexpected(last_error("an intermediate certificate could not be read"));
  }

  // The OID is copied into a writable array because rgpszUsageIdentifier takes char* pointers.
  char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
  char* usages[] = {server_auth};
  CERT_CHAIN_PARA chain_para{};
  chain_para.cbSize = sizeof chain_para;
  // With USAGE_MATCH_TYPE_AND and a single usage, the chain must be valid for server
  // authentication.
  chain_para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  chain_para.RequestedUsage.Usage.cUsageIdentifier = 1;
  chain_para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  const CERT_CHAIN_CONTEXT* built = nullptr;
  // A null engine and a null time select the default chain engine and the current time.
  if (!::CertGetCertificateChain(nullptr, leaf.get(), nullptr, sent.get(), &chain_para, 0, nullptr,
                                 &built))
    return std::unexpected(last_error("the certificate chain could not be built"));
  // From here on the built chain is owned, so every later return frees it.
  std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainDeleter> owned_chain(built);
  // What browsers refuse in the chain's certificates comes first: the policy passes some
  // of it (Wine's: a clientAuth-only intermediate, DSA keys) and words the rest by its
  // symptom (a non-CA intermediate: "not valid for the requested usage").
  if (auto fault = rules::chain_fault(chain_elements(*built))) return core::fail(std::move(*fault));
  // Then the chain's trust, as Windows' chain engine reports it (some implementations of
  // the policy pass part of it: Wine).
  if (auto fault = rules::trust_fault(built->TrustStatus.dwErrorStatus))
    return std::unexpected(core::Error::os(fault->code, fault->text));

  // The name is matched here, as browsers match it: an IP address against the leaf's IP
  // address entries, a DNS name against its DNS names only (never the subject's common
  // name, a wildcard only as a whole left-most label). The policy checks everything else.
  const std::optional<std::vector<std::uint8_t>> address = ip_address_bytes(server_name);
  if (address) {
    if (!names_ip_address(leaf.get(), *address))
      return std::unexpected(code_error(static_cast<DWORD>(CERT_E_CN_NO_MATCH)));
  } else if (!has_dns_name(leaf.get())) {
    return core::fail(std::string(rules::kNoDnsName));
  } else if (!names_dns_host(leaf.get(), server_name)) {
    return std::unexpected(code_error(static_cast<DWORD>(CERT_E_CN_NO_MATCH)));
  }

  // name must outlive the policy call, because pwszServerName points into its buffer.
  std::wstring name = win32::to_wide(server_name);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl_para{};
  ssl_para.cbSize = sizeof ssl_para;
  ssl_para.dwAuthType = AUTHTYPE_SERVER;
  // The policy's own name check is switched off because the name has already been matched above.
  ssl_para.fdwChecks = kIgnoreNameMismatch;
  ssl_para.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA policy_para{};
  policy_para.cbSize = sizeof policy_para;
  policy_para.pvExtraPolicyPara = &ssl_para;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  // A false return means the policy check could not run at all; a chain that fails the policy
  // still returns true and puts the reason in status.dwError.
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, built, &policy_para, &status))
    return std::unexpected(last_error("the certificate chain could not be checked"));
  // The policy's error code is worded by code_error, which falls back to the rules' text when the
  // system has none.
  if (status.dwError != 0) return std::unexpected(code_error(status.dwError));
  return {};
}

}  // namespace zarn::platform
