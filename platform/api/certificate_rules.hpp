#pragma once

// What a server's certificate chain must meet besides trust and name, as browsers judge
// it, for the platforms whose verifier is more lenient: no certificate below the trust
// anchor signed with a broken digest (MD5, SHA-1) or holding a key other than RSA of at
// least 2048 bits or ECDSA on P-256, P-384 or P-521; every intermediate a CA valid for
// server authentication; an ECDSA leaf allowed to sign; and a DNS host matched only
// through the leaf's DNS names (never its subject's common name). Also Windows' chain trust status
// and the texts of its verdicts, which the Windows verifier turns into failures here so that every
// platform gives the same refusals and texts.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::platform::certificate_rules {

// The shortest RSA key a chain may carry: a shorter one is too weak to trust.
inline constexpr std::uint32_t kMinRsaKeyBits = 2048;

inline constexpr std::string_view kShortRsaKey = "RSA key shorter than 2048 bits";
inline constexpr std::string_view kNotACa = "intermediate certificate is not a CA";
inline constexpr std::string_view kNoDnsName = "certificate has no DNS name for the host";
inline constexpr std::string_view kNotForServerAuth =
    "intermediate certificate is not valid for server authentication";
inline constexpr std::string_view kNoDigitalSignature =
    "ECDSA certificate's key usage does not allow digital signatures";

// Dotted OIDs of the key algorithms a chain may carry.
inline constexpr std::string_view kRsaKey = "1.2.840.113549.1.1.1";      // rsaEncryption
inline constexpr std::string_view kRsaPssKey = "1.2.840.113549.1.1.10";  // RSASSA-PSS
inline constexpr std::string_view kEcKey = "1.2.840.10045.2.1";          // id-ecPublicKey

// "unsupported certificate key (<what>)": "DSA", "ECDSA on secp256k1", or the OID of an
// algorithm or curve that has no name here.
std::string unsupported_key_text(std::string_view key_algorithm, std::string_view curve);

// The dotted text of a DER-encoded OBJECT IDENTIFIER (tag, length and content, nothing
// after), or nothing when `der` is not one.
std::optional<std::string> der_oid_text(std::span<const std::uint8_t> der);

// "certificate signed with a weak algorithm (<digest>)".
std::string weak_signature_text(std::string_view digest);

// The broken digest ("MD5", "SHA-1", ...) of a signature algorithm given by its dotted
// OID, or nothing for an algorithm that is not known to be broken.
std::optional<std::string_view> weak_digest(std::string_view signature_algorithm);

// Purposes of the extended key usage that make a CA valid for TLS servers.
inline constexpr std::string_view kServerAuth = "1.3.6.1.5.5.7.3.1";
inline constexpr std::string_view kAnyExtendedKeyUsage = "2.5.29.37.0";

// The digitalSignature bit of the first byte of the key usage bits.
inline constexpr std::uint8_t kDigitalSignature = 0x80;

// One certificate of a built chain, as the rules see it.
struct ChainElement {
  std::string signature_algorithm;  // dotted OID of its issuer's signature on it
  std::uint32_t rsa_key_bits = 0;   // its key's size when the key is RSA, else 0
  bool ca = false;                  // its basic constraints say CA:true
  std::string key_algorithm;        // dotted OID of its public key's algorithm
  std::string key_curve;            // dotted OID of an EC key's named curve, else empty
  // The dotted OIDs of its extended key usage; nothing without the extension, none when
  // it cannot be read.
  std::optional<std::vector<std::string>> extended_key_usage;
  // The first byte of its key usage bits; nothing without the extension, 0 when it
  // cannot be read.
  std::optional<std::uint8_t> key_usage;
};

// Why the chain is refused, or nothing. `chain`: the leaf first, then each intermediate,
// then the trust anchor, whose RSA key size alone is judged (not its signature, its key
// type, its usages, nor whether it is a CA). A chain of one certificate is a trusted
// leaf: it is judged as an anchor.
std::optional<std::string> chain_fault(std::span<const ChainElement> chain);

// Whether the DNS name `host` (an optional final dot aside) is matched by `pattern`, one
// of a certificate's DNS names, as browsers match: letters in any case, and a wildcard
// only as the whole left-most label ("*.example.com"), which stands for exactly one
// label and never for a name of fewer than three labels.
bool dns_name_matches(std::string_view pattern, std::string_view host);

// The Windows chain engine's trust error status bits (CERT_TRUST_* of wincrypt.h).
namespace trust {
inline constexpr std::uint32_t kNotTimeValid = 0x1;
inline constexpr std::uint32_t kNotTimeNested = 0x2;
inline constexpr std::uint32_t kRevoked = 0x4;
inline constexpr std::uint32_t kNotSignatureValid = 0x8;
inline constexpr std::uint32_t kNotValidForUsage = 0x10;
inline constexpr std::uint32_t kUntrustedRoot = 0x20;
inline constexpr std::uint32_t kRevocationStatusUnknown = 0x40;
inline constexpr std::uint32_t kCyclic = 0x80;
inline constexpr std::uint32_t kInvalidExtension = 0x100;
inline constexpr std::uint32_t kInvalidPolicyConstraints = 0x200;
inline constexpr std::uint32_t kInvalidBasicConstraints = 0x400;
inline constexpr std::uint32_t kInvalidNameConstraints = 0x800;
inline constexpr std::uint32_t kNotSupportedNameConstraint = 0x1000;
inline constexpr std::uint32_t kNotDefinedNameConstraint = 0x2000;
inline constexpr std::uint32_t kNotPermittedNameConstraint = 0x4000;
inline constexpr std::uint32_t kExcludedNameConstraint = 0x8000;
inline constexpr std::uint32_t kPartialChain = 0x10000;
inline constexpr std::uint32_t kCtlNotTimeValid = 0x20000;
inline constexpr std::uint32_t kCtlNotSignatureValid = 0x40000;
inline constexpr std::uint32_t kCtlNotValidForUsage = 0x80000;
inline constexpr std::uint32_t kWeakSignature = 0x100000;
inline constexpr std::uint32_t kOfflineRevocation = 0x1000000;
inline constexpr std::uint32_t kNoIssuanceChainPolicy = 0x2000000;
inline constexpr std::uint32_t kExplicitDistrust = 0x4000000;
inline constexpr std::uint32_t kNotSupportedCriticalExtension = 0x8000000;
}  // namespace trust

// A refusal with Windows' code (an HRESULT) and its text.
struct TrustFault {
  std::uint32_t code;
  std::string text;
};

// The fault a chain's trust error status means, or nothing when it holds no error
// besides an unknown or offline revocation status (revocation is not asked for). Every
// other bit refuses, bits that are not known here too.
[[nodiscard]] std::optional<TrustFault> trust_fault(std::uint32_t error_status);

// Windows' text of a chain policy or trust code, for systems whose message table lacks
// it (Wine); nothing for other codes.
std::optional<std::string_view> policy_text(std::uint32_t code);

}  // namespace zarn::platform::certificate_rules
