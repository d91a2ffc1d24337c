#pragma once

// The operating system's judgement of a TLS server's certificate chain: chain, trust,
// usage (TLS server) and name. Windows: the certificate chain engine
// (CertGetCertificateChain, then CertVerifyCertificateChainPolicy with the SSL policy and
// the server name) against the machine's trusted roots. Linux: OpenSSL's default store
// (SSL_CERT_FILE / SSL_CERT_DIR apply) with the host name or IP address checked.
// Both refuse what browsers refuse beyond that (certificate_rules.hpp), judged by the
// same rules over the chain each built: weak signatures and keys below the trust anchor,
// intermediates that are not CAs or not for server authentication, an ECDSA leaf whose
// key usage does not allow signing, a DNS name found only in the subject's common name.
//
// Blocking (the chain engine may fetch and read stores): run it on the blocking pool,
// never on a runtime worker.

#include <span>
#include <string_view>

#include "core/error.hpp"
#include "platform/api/tls_engine.hpp"

namespace zarn::platform {

// `chain`: leaf first, then the intermediates the server sent. `server_name`: a DNS name
// or an IP address. Fails with the operating system's text of the fault.
[[nodiscard]] core::Result<> check_server_certificate(std::span<const DerCertificate> chain,
                                                      std::string_view server_name);

}  // namespace zarn::platform
