#include "platform/api/certificate_chain.hpp"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/api/os_error.hpp"
#include "platform/api/server_name.hpp"
#include "platform/win32/wide.hpp"
#include "runtime/asio.hpp"

namespace zarn::platform {
namespace {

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

core::Error last_error(std::string_view what) {
  return to_error(OsError{::GetLastError()}).context(std::string(what));
}

// Windows' texts of the chain policy's verdicts, for systems whose message table
// lacks them (Wine).
std::optional<std::string_view> known_policy_text(DWORD code) {
  switch (static_cast<HRESULT>(code)) {
    case CERT_E_EXPIRED:
      return "A required certificate is not within its validity period when verifying against "
             "the current system clock or the timestamp in the signed file.";
    case CERT_E_UNTRUSTEDROOT:
      return "A certificate chain processed, but terminated in a root certificate which is not "
             "trusted by the trust provider.";
    case CERT_E_CHAINING:
      return "A certificate chain could not be built to a trusted root authority.";
    case CERT_E_CN_NO_MATCH:
      return "The certificate's CN name does not match the passed value.";
    case CERT_E_WRONG_USAGE:
      return "The certificate is not valid for the requested usage.";
    case CERT_E_REVOKED:
      return "A certificate was explicitly revoked by its issuer.";
    case TRUST_E_CERT_SIGNATURE:
      return "The signature of the certificate cannot be verified.";
    case TRUST_E_BASIC_CONSTRAINTS:
      return "A certificate's basic constraint extension has not been observed.";
    default:
      return std::nullopt;
  }
}

core::Error code_error(DWORD code) {
  std::string text = os_error_message(code);
  if (text == "Unknown error") {
    if (const auto known = known_policy_text(code)) text = std::string(*known);
  }
  return core::Error::os(static_cast<std::uint32_t>(code), text);
}

// Whether the leaf names `address` among its subject alternative names.
bool names_ip_address(const CERT_CONTEXT* leaf, const std::vector<std::uint8_t>& address) {
  const CERT_EXTENSION* extension = ::CertFindExtension(
      szOID_SUBJECT_ALT_NAME2, leaf->pCertInfo->cExtension, leaf->pCertInfo->rgExtension);
  if (extension == nullptr) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                             extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names,
                             &size))
    return false;
  bool found = false;
  for (DWORD i = 0; !found && i < names->cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
    if (entry.dwAltNameChoice != CERT_ALT_NAME_IP_ADDRESS) continue;
    const CRYPT_DATA_BLOB& blob = entry.IPAddress;
    found = std::equal(address.begin(), address.end(), blob.pbData, blob.pbData + blob.cbData);
  }
  ::LocalFree(names);
  return found;
}

std::optional<std::vector<std::uint8_t>> ip_address_bytes(std::string_view text) {
  std::error_code error;
  const asio::ip::address address = asio::ip::make_address(std::string(text), error);
  if (error) return std::nullopt;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }
  const auto bytes = address.to_v6().to_bytes();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace

core::Result<> check_server_certificate(std::span<const DerCertificate> chain,
                                        std::string_view server_name) {
  if (chain.empty()) return core::fail("the server sent no certificate");

  std::unique_ptr<const CERT_CONTEXT, ChainDeleter> leaf(::CertCreateCertificateContext(
      kEncoding, chain.front().data(), static_cast<DWORD>(chain.front().size())));
  if (!leaf) return std::unexpected(last_error("the server's certificate could not be read"));

  std::unique_ptr<void, ChainDeleter> sent(
      ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!sent) return std::unexpected(last_error("a certificate store could not be opened"));
  for (const DerCertificate& der : chain.subspan(1)) {
    if (!::CertAddEncodedCertificateToStore(sent.get(), kEncoding, der.data(),
                                            static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS,
                                            nullptr))
      return std::unexpected(last_error("an intermediate certificate could not be read"));
  }

  char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
  char* usages[] = {server_auth};
  CERT_CHAIN_PARA chain_para{};
  chain_para.cbSize = sizeof chain_para;
  chain_para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  chain_para.RequestedUsage.Usage.cUsageIdentifier = 1;
  chain_para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  const CERT_CHAIN_CONTEXT* built = nullptr;
  if (!::CertGetCertificateChain(nullptr, leaf.get(), nullptr, sent.get(), &chain_para, 0, nullptr,
                                 &built))
    return std::unexpected(last_error("the certificate chain could not be built"));
  std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainDeleter> owned_chain(built);

  // The SSL policy matches DNS names only: an IP address is matched against the
  // leaf's IP address entries here, the policy checking everything else.
  const std::optional<std::vector<std::uint8_t>> address = ip_address_bytes(server_name);
  std::wstring name = win32::to_wide(server_name);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl_para{};
  ssl_para.cbSize = sizeof ssl_para;
  ssl_para.dwAuthType = AUTHTYPE_SERVER;
  ssl_para.fdwChecks = address ? kIgnoreNameMismatch : 0;
  ssl_para.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA policy_para{};
  policy_para.cbSize = sizeof policy_para;
  policy_para.pvExtraPolicyPara = &ssl_para;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, built, &policy_para, &status))
    return std::unexpected(last_error("the certificate chain could not be checked"));
  if (status.dwError != 0) return std::unexpected(code_error(status.dwError));
  // What Windows' policy reports but some implementations of it pass (Wine).
  const DWORD trust = built->TrustStatus.dwErrorStatus;
  if (trust & CERT_TRUST_IS_PARTIAL_CHAIN)
    return std::unexpected(code_error(static_cast<DWORD>(CERT_E_CHAINING)));
  if (trust & CERT_TRUST_IS_NOT_VALID_FOR_USAGE)
    return std::unexpected(code_error(static_cast<DWORD>(CERT_E_WRONG_USAGE)));
  if (address && !names_ip_address(leaf.get(), *address))
    return std::unexpected(code_error(static_cast<DWORD>(CERT_E_CN_NO_MATCH)));
  return {};
}

}  // namespace zarn::platform
