/*
 * Applies browser-style rules to a built certificate chain and turns Windows chain trust bits into
 * refusals that carry Windows' codes and texts. chain_fault walks the chain from the leaf, gives
 * each certificate a Place, and returns the first fault that element_fault finds. element_fault
 * calls weak_digest, key_fault and valid_for_server_auth, and takes its texts from the shared
 * constants and unsupported_key_text. trust_fault masks out the revocation bits, scans kTrustCodes
 * so that the first matching group decides, and takes the text through policy_text. der_oid_text
 * and dns_name_matches stand alone, working on raw bytes and on names.
 */
#include "platform/api/certificate_rules.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace zarn::platform::certificate_rules {
namespace {

// Signature algorithms over a broken digest, by OID.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kWeakAlgorithms{{
    {"1.2.840.113549.1.1.2", "MD2"},    // md2WithRSAEncryption
    {"1.2.840.113549.1.1.3", "MD4"},    // md4WithRSAEncryption
    {"1.2.840.113549.1.1.4", "MD5"},    // md5WithRSAEncryption
    {"1.2.840.113549.1.1.5", "SHA-1"},  // sha1WithRSAEncryption
    {"1.3.14.3.2.29", "SHA-1"},         // sha1WithRSA (OIW)
    {"1.2.840.10045.4.1", "SHA-1"},     // ecdsa-with-SHA1
    {"1.2.840.10040.4.3", "SHA-1"},     // dsa-with-sha1
    {"1.3.14.3.2.27", "SHA-1"},         // dsaWithSHA1 (OIW)
    {"1.3.14.3.2.3", "MD5"},            // md5WithRSA (OIW)
}};

// Curves a browser accepts an ECDSA key on, by OID.
constexpr std::array<std::string_view, 3> kSupportedCurves{
    "1.2.840.10045.3.1.7",  // P-256
    "1.3.132.0.34",         // P-384
    "1.3.132.0.35",         // P-521
};

// Names of the key algorithms and curves that are refused, for the refusal's text.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kKeyNames{{
    {"1.2.840.10040.4.1", "DSA"},
    {"1.2.840.10046.2.1", "DH"},
    {"1.3.101.110", "X25519"},
    {"1.3.101.111", "X448"},
    {"1.3.101.112", "Ed25519"},
    {"1.3.101.113", "Ed448"},
    {"1.3.132.0.10", "secp256k1"},
    {"1.3.132.0.33", "P-224"},
    {"1.2.840.10045.3.1.1", "P-192"},
    {"1.3.36.3.3.2.8.1.1.7", "brainpoolP256r1"},
    {"1.3.36.3.3.2.8.1.1.11", "brainpoolP384r1"},
    {"1.3.36.3.3.2.8.1.1.13", "brainpoolP512r1"},
    {"1.2.156.10197.1.301", "SM2"},
}};

// Linear lookup in kKeyNames. An OID with no name comes back as itself, so in that case the
// returned view points into the caller's string and must not outlive it.
std::string_view key_name(std::string_view oid) {
  for (const auto& [known, name] : kKeyNames) {
    if (known == oid) return name;
  }
  return oid;
}

// Where a certificate stands in the chain.
struct Place {
  // True only for index 0. A chain of one has a single element that is both leaf and anchor, and
  // every rule gated on the anchor then treats it as an anchor.
  bool leaf;
  bool anchor;
};

// The fault of a key below the anchor: a type or curve browsers do not take.
std::optional<std::string> key_fault(const ChainElement& element) {
  // RSA and RSA-PSS pass here whatever their size, because element_fault judges the size
  // separately.
  if (element.key_algorithm == kRsaKey || element.key_algorithm == kRsaPssKey) return std::nullopt;
  // An EC key passes only on a curve listed in kSupportedCurves. An empty curve (no named curve)
  // is not in the list, so it falls through to the refusal.
  if (element.key_algorithm == kEcKey &&
      std::ranges::find(kSupportedCurves, element.key_curve) != kSupportedCurves.end())
    return std::nullopt;
  // Every other key, including one with an empty algorithm, gets a text that names the algorithm,
  // or the curve for EC.
  return unsupported_key_text(element.key_algorithm, element.key_curve);
}

// Whether the extended key usage, if there is one, lets a CA issue for TLS servers.
bool valid_for_server_auth(const ChainElement& element) {
  // A missing extension means no restriction. An extension that could not be read is stored as an
  // empty vector; any_of over it is false, so it refuses.
  if (!element.extended_key_usage) return true;
  return std::ranges::any_of(*element.extended_key_usage, [](const std::string& purpose) {
    return purpose == kServerAuth || purpose == kAnyExtendedKeyUsage;
  });
}

// The first fault of one certificate at `place`, in the order they are reported.
std::optional<std::string> element_fault(const ChainElement& element, Place place) {
  // Only certificates strictly between the leaf and the anchor count as intermediates, so a chain
  // of two has none.
  const bool intermediate = !place.leaf && !place.anchor;
  // The CA check runs before the usage check, so a non-CA intermediate restricted to clientAuth
  // reports kNotACa.
  if (intermediate && !element.ca) return std::string(kNotACa);
  if (intermediate && !valid_for_server_auth(element)) return std::string(kNotForServerAuth);
  // Signature and key type are not judged for the anchor, which includes a single trusted leaf. A
  // weak signature is reported before a bad key, so a DSA leaf signed with SHA-1 reports the
  // digest.
  if (!place.anchor) {
    if (const auto digest = weak_digest(element.signature_algorithm))
      return weak_signature_text(*digest);
    if (auto fault = key_fault(element)) return fault;
  }
  // The size rule applies at every place, the anchor included. rsa_key_bits is 0 for non-RSA keys,
  // which exempts them. For example, 2047 bits gives kShortRsaKey and 2048 passes.
  if (element.rsa_key_bits != 0 && element.rsa_key_bits < kMinRsaKeyBits)
    return std::string(kShortRsaKey);
  // For an ECDSA leaf that is not also the anchor, a missing key usage passes but a present one
  // must carry the digitalSignature bit. An unreadable key usage is stored as 0 and so refuses.
  // RSA leaves and EC intermediates are not checked here.
  if (place.leaf && !place.anchor && element.key_algorithm == kEcKey && element.key_usage &&
      (*element.key_usage & kDigitalSignature) == 0)
    return std::string(kNoDigitalSignature);
  return std::nullopt;
}

// Windows' codes (HRESULTs) for the chain faults.
constexpr std::uint32_t kCertExpired = 0x800B0101;            // CERT_E_EXPIRED
constexpr std::uint32_t kCertValidityNesting = 0x800B0102;    // CERT_E_VALIDITYPERIODNESTING
constexpr std::uint32_t kCertCritical = 0x800B0105;           // CERT_E_CRITICAL
constexpr std::uint32_t kCertUntrustedRoot = 0x800B0109;      // CERT_E_UNTRUSTEDROOT
constexpr std::uint32_t kCertChaining = 0x800B010A;           // CERT_E_CHAINING
constexpr std::uint32_t kCertRevoked = 0x800B010C;            // CERT_E_REVOKED
constexpr std::uint32_t kCertCnNoMatch = 0x800B010F;          // CERT_E_CN_NO_MATCH
constexpr std::uint32_t kCertWrongUsage = 0x800B0110;         // CERT_E_WRONG_USAGE
constexpr std::uint32_t kCertExplicitDistrust = 0x800B0111;   // TRUST_E_EXPLICIT_DISTRUST
constexpr std::uint32_t kCertInvalidPolicy = 0x800B0113;      // CERT_E_INVALID_POLICY
constexpr std::uint32_t kCertInvalidName = 0x800B0114;        // CERT_E_INVALID_NAME
// TRUST_E_CERT_SIGNATURE serves two rows of kTrustCodes: invalid signatures and weak signatures.
// The weak row gets its own text in trust_fault.
constexpr std::uint32_t kTrustCertSignature = 0x80096004;     // TRUST_E_CERT_SIGNATURE
constexpr std::uint32_t kTrustBasicConstraints = 0x80096019;  // TRUST_E_BASIC_CONSTRAINTS

// Windows' message texts of those codes.
constexpr std::array<std::pair<std::uint32_t, std::string_view>, 13> kPolicyTexts{{
    {kCertExpired,
     "A required certificate is not within its validity period when verifying against the "
     "current system clock or the timestamp in the signed file."},
    {kCertValidityNesting,
     "The validity periods of the certification chain do not nest correctly."},
    {kCertCritical, "A certificate contains an unknown extension that is marked 'critical'."},
    {kCertUntrustedRoot,
     "A certificate chain processed, but terminated in a root certificate which is not "
     "trusted by the trust provider."},
    {kCertChaining, "A certificate chain could not be built to a trusted root authority."},
    {kCertRevoked, "A certificate was explicitly revoked by its issuer."},
    {kCertCnNoMatch, "The certificate's CN name does not match the passed value."},
    {kCertWrongUsage, "The certificate is not valid for the requested usage."},
    {kCertExplicitDistrust, "The certificate was explicitly marked as untrusted by the user."},
    {kCertInvalidPolicy, "The certificate has invalid policy."},
    {kCertInvalidName,
     "The certificate has an invalid name. The name is not included in the permitted list "
     "or is explicitly excluded."},
    {kTrustCertSignature, "The signature of the certificate cannot be verified."},
    {kTrustBasicConstraints, "A certificate's basic constraint extension has not been observed."},
}};

// Error bits in the order their faults are reported, each with the code of its fault.
constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 13> kTrustCodes{{
    {trust::kPartialChain | trust::kCyclic, kCertChaining},
    {trust::kUntrustedRoot, kCertUntrustedRoot},
    {trust::kExplicitDistrust, kCertExplicitDistrust},
    {trust::kNotSignatureValid | trust::kCtlNotSignatureValid, kTrustCertSignature},
    {trust::kRevoked, kCertRevoked},
    {trust::kNotTimeValid | trust::kCtlNotTimeValid, kCertExpired},
    {trust::kNotValidForUsage | trust::kCtlNotValidForUsage, kCertWrongUsage},
    {trust::kInvalidBasicConstraints, kTrustBasicConstraints},
    {trust::kInvalidNameConstraints | trust::kNotSupportedNameConstraint |
         trust::kNotDefinedNameConstraint | trust::kNotPermittedNameConstraint |
         trust::kExcludedNameConstraint,
     kCertInvalidName},
    {trust::kInvalidExtension | trust::kInvalidPolicyConstraints | trust::kNoIssuanceChainPolicy,
     kCertInvalidPolicy},
    {trust::kNotSupportedCriticalExtension, kCertCritical},
    {trust::kWeakSignature, kTrustCertSignature},
    {trust::kNotTimeNested, kCertValidityNesting},
}};

// Not asked for: the chain is built without revocation checking.
constexpr std::uint32_t kIgnoredTrustBits =
    trust::kRevocationStatusUnknown | trust::kOfflineRevocation;

}  // namespace

// element_fault passes it the digest name that weak_digest returned.
std::string weak_signature_text(std::string_view digest) {
  return "certificate signed with a weak algorithm (" + std::string(digest) + ")";
}

// The comparison is exact, character for character, against kWeakAlgorithms, so an empty string
// matches nothing.
std::optional<std::string_view> weak_digest(std::string_view signature_algorithm) {
  for (const auto& [oid, digest] : kWeakAlgorithms) {
    if (oid == signature_algorithm) return digest;
  }
  return std::nullopt;
}

// The EC branch names the curve rather than the algorithm, and an empty curve means the key had no
// named curve. For any other algorithm, an empty OID means it could not be read. key_name replaces
// a known OID with its name; otherwise the OID itself appears in the text.
std::string unsupported_key_text(std::string_view key_algorithm, std::string_view curve) {
  if (key_algorithm == kEcKey) {
    if (curve.empty()) return "unsupported certificate key (ECDSA without a named curve)";
    return fmt::format("unsupported certificate key (ECDSA on {})", key_name(curve));
  }
  if (key_algorithm.empty()) return "unsupported certificate key (unknown algorithm)";
  return fmt::format("unsupported certificate key ({})", key_name(key_algorithm));
}

std::optional<std::string> der_oid_text(std::span<const std::uint8_t> der) {
  // Tag 6, a short-form length (an OID longer than 127 bytes is not one of ours), content.
  if (der.size() < 3 || der[0] != 0x06 || der[1] != der.size() - 2) return std::nullopt;
  std::string text;
  // Builds one arc at a time from base-128 digits, most significant first. A set high bit means
  // more digits follow.
  std::uint64_t arc = 0;
  bool first = true;
  for (std::size_t i = 2; i < der.size(); ++i) {
    const std::uint8_t byte = der[i];
    // A first digit of 0x80 would be a leading zero, which DER forbids. arc is reset to 0 after
    // each arc, so this test can only trigger on an arc's first digit.
    if (arc == 0 && byte == 0x80) return std::nullopt;  // a padded arc
    // The check runs before the shift, because a value above max >> 7 would lose its top bits when
    // shifted by seven. Arcs up to the full 64-bit range are therefore read, and anything wider is
    // refused.
    if (arc > std::numeric_limits<std::uint64_t>::max() >> 7) return std::nullopt;
    arc = (arc << 7) | (byte & 0x7F);
    // A continuation digit adds to the arc without producing any text.
    if ((byte & 0x80) != 0) continue;
    if (first) {  // the first two arcs share one value
      // The first value packs two arcs as 40*X+Y with X at most 2, so every value from 80 up
      // belongs to X = 2 and Y takes the rest. For example, 42 gives "1.2" and 100 gives "2.20".
      const std::uint64_t top = std::min<std::uint64_t>(arc / 40, 2);
      text = fmt::format("{}.{}", top, arc - top * 40);
      first = false;
    } else {
      text += fmt::format(".{}", arc);
    }
    arc = 0;
  }
  // Content that ends on a continuation digit leaves its last arc unemitted, and without this
  // check the text would be silently short.
  if ((der.back() & 0x80) != 0) return std::nullopt;  // the last arc is cut off
  return text;
}

// Returns the first fault in chain order, leaf first, so a leaf's fault hides any fault above it.
// An empty chain has nothing to judge and yields nothing.
std::optional<std::string> chain_fault(std::span<const ChainElement> chain) {
  for (std::size_t i = 0; i < chain.size(); ++i) {
    // In a chain of three, index 0 is the leaf, 1 is an intermediate and 2 is the anchor. In a
    // chain of one, index 0 is both leaf and anchor.
    const Place place{.leaf = i == 0, .anchor = i + 1 == chain.size()};
    if (auto fault = element_fault(chain[i], place)) return fault;
  }
  return std::nullopt;
}

bool dns_name_matches(std::string_view pattern, std::string_view host) {
  // Only the host's trailing dot is dropped, and this happens before the empty check, so a host of
  // "." becomes empty and matches nothing. A pattern keeps its trailing dot, so a wildcard pattern
  // that ends in a dot is refused below.
  if (host.ends_with('.')) host.remove_suffix(1);
  // Compares byte by byte through std::tolower. std::ranges::equal also requires both lengths to
  // be equal.
  const auto same = [](std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
      return std::tolower(static_cast<unsigned char>(x)) ==
             std::tolower(static_cast<unsigned char>(y));
    });
  };
  if (pattern.empty() || host.empty()) return false;
  // A pattern without a leading "*." must contain no "*" anywhere and must equal the host. A
  // partial wildcard such as "a*.example.com" therefore never matches, not even the identical
  // literal text.
  if (!pattern.starts_with("*."))
    return pattern.find('*') == std::string_view::npos && same(pattern, host);
  // "*." then a name of at least two labels, the wildcard standing for the host's first.
  const std::string_view base = pattern.substr(1);  // ".example.com"
  // The base must have a dot after its first character, which refuses "*.com" (base ".com") as too
  // broad. It must also contain no further "*".
  if (base.find('*') != std::string_view::npos || base.find('.', 1) == std::string_view::npos ||
      base.ends_with('.'))
    return false;
  // The wildcard covers everything before the host's first dot, and that part must be a non-empty
  // label. For example, "*.example.com" against "ab.example.com" gives dot 2, and host.substr(2)
  // equals the base. Against "a.b.example.com" the rest is ".b.example.com", so it fails.
  const std::size_t dot = host.find('.');
  return dot != 0 && dot != std::string_view::npos && same(host.substr(dot), base);
}

std::optional<TrustFault> trust_fault(std::uint32_t error_status) {
  // The unknown and offline revocation bits are removed first, so a status holding only those
  // counts as no error.
  const std::uint32_t errors = error_status & ~kIgnoredTrustBits;
  if (errors == 0) return std::nullopt;
  // The first matching row wins, so the row order of kTrustCodes sets precedence. A partial or
  // cyclic chain is reported before an untrusted root, and an untrusted root before an expired
  // certificate or one with the wrong usage.
  for (const auto& [bits, code] : kTrustCodes) {
    if ((errors & bits) == 0) continue;
    // This row shares its code with invalid signatures but gets its own text, because Windows'
    // text for that code speaks of a signature that cannot be verified.
    if (bits == trust::kWeakSignature)
      return TrustFault{code, "certificate signed with a weak algorithm"};
    // Every code in kTrustCodes also has an entry in kPolicyTexts, which is what keeps this
    // dereference valid.
    return TrustFault{code, std::string(*policy_text(code))};
  }
  // Bits that no row covers still refuse, reported as a chaining failure with the remaining bits
  // in hex. For example, 0x40000000 plus the offline-revocation bit gives "trust status
  // 0x40000000".
  return TrustFault{kCertChaining, fmt::format("the certificate chain has an unknown error (trust "
                                               "status 0x{:08X})",
                                               errors)};
}

// Looks up the code exactly. kPolicyTexts also holds CERT_E_CN_NO_MATCH, which trust_fault never
// returns, so it can be reached only through this lookup.
std::optional<std::string_view> policy_text(std::uint32_t code) {
  for (const auto& [known, text] : kPolicyTexts) {
    if (known == code) return text;
  }
  return std::nullopt;
}

}  // namespace zarn::platform::certificate_rules
