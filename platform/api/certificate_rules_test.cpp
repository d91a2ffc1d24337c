/*
 * Table-driven tests for the certificate rules. Each test builds an array of labelled cases and
 * checks each one against chain_fault, der_oid_text, dns_name_matches, trust_fault or weak_digest,
 * streaming the label into the failure message. Chains come from small helpers that return values:
 * keyed sets the signature, CA flag, algorithm and curve; rsa and ec specialise it; with_eku and
 * with_key_usage return a copy with one optional extension set. Expected texts and codes are
 * written out in full, so a change to a text constant, a code or the order in which faults are
 * checked shows up here.
 */
#include "platform/api/certificate_rules.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zarn::platform::certificate_rules {
namespace {

// kSha256Rsa is every helper's default signature and is not in the weak table, so a case only
// fails on its signature when it names a weak one.
constexpr std::string_view kSha256Rsa = "1.2.840.113549.1.1.11";
constexpr std::string_view kSha1Rsa = "1.2.840.113549.1.1.5";
constexpr std::string_view kMd5Rsa = "1.2.840.113549.1.1.4";
// ECDSA over SHA-1 is in the weak table, while kSha256Ecdsa below is not.
constexpr std::string_view kSha1Ecdsa = "1.2.840.10045.4.1";
constexpr std::string_view kSha256Ecdsa = "1.2.840.10045.4.3.2";
// These three are the curves key_fault accepts.
constexpr std::string_view kP256 = "1.2.840.10045.3.1.7";
constexpr std::string_view kP384 = "1.3.132.0.34";
constexpr std::string_view kP521 = "1.3.132.0.35";
// secp256k1, DSA and Ed25519 have names in the rules' key table, so their refusals read as names
// rather than OIDs.
constexpr std::string_view kSecp256k1 = "1.3.132.0.10";
constexpr std::string_view kDsa = "1.2.840.10040.4.1";
constexpr std::string_view kEd25519 = "1.3.101.112";
// A purpose that does not permit server authentication, used for intermediates restricted to
// client use.
constexpr std::string_view kClientAuth = "1.3.6.1.5.5.7.3.2";
// Other bits of the key usage's first byte besides kDigitalSignature, used to build keys that may
// or may not sign.
constexpr std::uint8_t kKeyEncipherment = 0x20;
constexpr std::uint8_t kKeyCertSign = 0x04;

// A certificate with an RSA key of `bits`, signed with `signature`.
// A certificate with a key of `algorithm` (on `curve`), signed with `signature`.
ChainElement keyed(std::string_view algorithm, std::string_view curve, bool ca,
                   std::string_view signature = kSha256Rsa) {
  // Every other field keeps ChainElement's default: rsa_key_bits 0, no extended key usage and no
  // key usage.
  ChainElement element;
  element.signature_algorithm = signature;
  element.ca = ca;
  element.key_algorithm = algorithm;
  element.key_curve = curve;
  return element;
}

// Only rsa sets a key size. A key built through keyed directly, such as the RSA-PSS leaf, has size
// 0 and is never judged on length.
ChainElement rsa(std::uint32_t bits, bool ca, std::string_view signature = kSha256Rsa) {
  ChainElement element = keyed(kRsaKey, "", ca, signature);
  element.rsa_key_bits = bits;
  return element;
}

// Has no RSA size, so only the curve decides whether key_fault accepts it.
ChainElement ec(std::string_view curve, bool ca, std::string_view signature = kSha256Rsa) {
  return keyed(kEcKey, curve, ca, signature);
}

// Takes and returns the element by value, so the shared constant elements of a test stay
// unchanged. An empty list stands for an extension that could not be read.
ChainElement with_eku(ChainElement element, std::vector<std::string> purposes) {
  element.extended_key_usage = std::move(purposes);
  return element;
}

// A value of 0 stands for a key usage that could not be read.
ChainElement with_key_usage(ChainElement element, std::uint8_t bits) {
  element.key_usage = bits;
  return element;
}

// Covers weak signatures, RSA sizes and CA flags at every place, plus the empty chain and a single
// trusted leaf. In {leaf, rsa(2048, false), root} the middle element is an intermediate without
// CA, so the result is kNotACa. A single 1024-bit leaf is still refused, because the size rule
// also binds an anchor.
TEST(CertificateRules, JudgesEachCertificateBelowTheAnchorAndTheAnchorsKey) {
  const ChainElement leaf = rsa(2048, false);
  const ChainElement ecdsa_leaf = ec(kP256, false, kSha256Ecdsa);
  const ChainElement intermediate = rsa(4096, true);
  const ChainElement root = rsa(4096, true);
  // An anchor's own signature is not judged, nor whether it is a CA.
  const ChainElement sha1_root = rsa(2048, false, kSha1Rsa);
  // what labels the failure message; fault is the exact expected text, or nothing when the chain
  // is accepted.
  const struct {
    const char* what;
    std::vector<ChainElement> chain;
    std::optional<std::string> fault;
  } cases[] = {
      {"leaf and root", {leaf, root}, std::nullopt},
      {"leaf with an EC key", {ecdsa_leaf, root}, std::nullopt},
      {"leaf, intermediate and root", {leaf, intermediate, root}, std::nullopt},
      {"root signed with SHA-1, not a CA", {leaf, intermediate, sha1_root}, std::nullopt},
      {"nothing", {}, std::nullopt},
      {"trusted leaf", {rsa(2048, false, kSha1Rsa)}, std::nullopt},
      {"SHA-1 leaf",
       {rsa(2048, false, kSha1Rsa), root},
       "certificate signed with a weak algorithm (SHA-1)"},
      {"MD5 leaf",
       {rsa(2048, false, kMd5Rsa), root},
       "certificate signed with a weak algorithm (MD5)"},
      {"ECDSA over SHA-1",
       {ec(kP256, false, kSha1Ecdsa), root},
       "certificate signed with a weak algorithm (SHA-1)"},
      {"SHA-1 intermediate",
       {leaf, rsa(4096, true, kSha1Rsa), root},
       "certificate signed with a weak algorithm (SHA-1)"},
      {"RSA-1024 leaf", {rsa(1024, false), root}, "RSA key shorter than 2048 bits"},
      {"RSA-2047 intermediate", {leaf, rsa(2047, true), root}, "RSA key shorter than 2048 bits"},
      {"RSA-1024 root", {leaf, intermediate, rsa(1024, true)}, "RSA key shorter than 2048 bits"},
      {"RSA-1024 trusted leaf", {rsa(1024, false)}, "RSA key shorter than 2048 bits"},
      {"intermediate without CA:true",
       {leaf, rsa(2048, false), root},
       "intermediate certificate is not a CA"},
      {"second intermediate without CA:true",
       {leaf, intermediate, rsa(2048, false), root},
       "intermediate certificate is not a CA"},
      // The leaf's own fault comes first.
      {"SHA-1 leaf under a non-CA",
       {rsa(2048, false, kSha1Rsa), rsa(2048, false), root},
       "certificate signed with a weak algorithm (SHA-1)"},
  };
  // EXPECT_EQ on optionals fails when only one side has a value, as well as when the texts differ.
  for (const auto& c : cases) EXPECT_EQ(chain_fault(c.chain), c.fault) << c.what;
}

// Covers the extended key usage of intermediates, the key usage of ECDSA leaves, and key types and
// curves, both where each rule applies and where it does not. An ECDSA intermediate without
// digitalSignature passes because that rule is for leaves only. A lone ECDSA leaf passes because
// it is also the anchor. "secp256k1 root" is the second of two elements, so key_fault never sees
// it.
TEST(CertificateRules, JudgesKeyTypesAndUsagesBelowTheAnchor) {
  const ChainElement leaf = rsa(2048, false);
  const ChainElement intermediate = rsa(2048, true);
  const ChainElement root = rsa(4096, true);
  const ChainElement ecdsa_leaf = ec(kP256, false, kSha256Ecdsa);
  // Copied into std::string because with_eku takes a vector of strings while the constants are
  // string_views.
  const std::string server_auth(kServerAuth);
  const std::string any_usage(kAnyExtendedKeyUsage);
  const std::string client_auth(kClientAuth);
  const struct {
    const char* what;
    std::vector<ChainElement> chain;
    std::optional<std::string> fault;
  } cases[] = {
      // Extended key usage of intermediates.
      {"intermediate for serverAuth",
       {leaf, with_eku(intermediate, {client_auth, server_auth}), root},
       std::nullopt},
      {"intermediate for any usage",
       {leaf, with_eku(intermediate, {any_usage}), root},
       std::nullopt},
      {"intermediate for clientAuth only",
       {leaf, with_eku(intermediate, {client_auth}), root},
       "intermediate certificate is not valid for server authentication"},
      {"intermediate with an unreadable usage",
       {leaf, with_eku(intermediate, {}), root},
       "intermediate certificate is not valid for server authentication"},
      {"second intermediate for clientAuth only",
       {leaf, intermediate, with_eku(intermediate, {client_auth}), root},
       "intermediate certificate is not valid for server authentication"},
      {"non-CA intermediate for clientAuth only",
       {leaf, with_eku(rsa(2048, false), {client_auth}), root},
       "intermediate certificate is not a CA"},
      // The leaf's and the anchor's extended key usage are not the chain rules' concern.
      {"leaf for clientAuth only", {with_eku(leaf, {client_auth}), root}, std::nullopt},
      {"root for clientAuth only",
       {leaf, intermediate, with_eku(root, {client_auth})},
       std::nullopt},
      // Key usage of an ECDSA leaf.
      {"ECDSA leaf that may sign",
       {with_key_usage(ecdsa_leaf, kDigitalSignature | kKeyEncipherment), root},
       std::nullopt},
      {"ECDSA leaf for key encipherment only",
       {with_key_usage(ecdsa_leaf, kKeyEncipherment), root},
       "ECDSA certificate's key usage does not allow digital signatures"},
      {"ECDSA leaf with an unreadable key usage",
       {with_key_usage(ecdsa_leaf, 0), root},
       "ECDSA certificate's key usage does not allow digital signatures"},
      {"RSA leaf for key encipherment only",
       {with_key_usage(leaf, kKeyEncipherment), root},
       std::nullopt},
      {"ECDSA intermediate that may not sign TLS",
       {leaf, with_key_usage(ec(kP384, true), kKeyCertSign), root},
       std::nullopt},
      {"trusted ECDSA leaf for key encipherment only",
       {with_key_usage(ecdsa_leaf, kKeyEncipherment)},
       std::nullopt},
      // Key types and curves.
      {"RSA-PSS leaf", {keyed(kRsaPssKey, "", false), root}, std::nullopt},
      {"P-384 leaf", {ec(kP384, false), root}, std::nullopt},
      {"P-521 intermediate", {leaf, ec(kP521, true), root}, std::nullopt},
      {"DSA intermediate",
       {leaf, keyed(kDsa, "", true), root},
       "unsupported certificate key (DSA)"},
      {"secp256k1 intermediate",
       {leaf, ec(kSecp256k1, true), root},
       "unsupported certificate key (ECDSA on secp256k1)"},
      {"Ed25519 leaf", {keyed(kEd25519, "", false), root}, "unsupported certificate key (Ed25519)"},
      {"EC leaf on a curve without a name here",
       {ec("1.3.132.0.38", false), root},
       "unsupported certificate key (ECDSA on 1.3.132.0.38)"},
      {"EC leaf without a named curve",
       {ec("", false), root},
       "unsupported certificate key (ECDSA without a named curve)"},
      {"leaf of an algorithm without a name here",
       {keyed("1.2.3.4", "", false), root},
       "unsupported certificate key (1.2.3.4)"},
      {"leaf whose key algorithm was not read",
       {keyed("", "", false), root},
       "unsupported certificate key (unknown algorithm)"},
      // The anchor's key type is not judged, nor a trusted leaf's.
      {"DSA root", {leaf, intermediate, keyed(kDsa, "", true)}, std::nullopt},
      {"secp256k1 root", {leaf, ec(kSecp256k1, true)}, std::nullopt},
      {"trusted Ed25519 leaf", {keyed(kEd25519, "", false)}, std::nullopt},
      // A weak signature is named before the key it signs.
      {"DSA leaf signed with SHA-1",
       {keyed(kDsa, "", false, kSha1Rsa), root},
       "certificate signed with a weak algorithm (SHA-1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(chain_fault(c.chain), c.fault) << c.what;
}

// The valid encodings check the split of the first two arcs, including a first value of 80 or
// more, and an arc that fills 64 bits. The invalid ones check the tag, the length byte against the
// content size, an unterminated last arc, a padded arc and an arc wider than 64 bits.
TEST(CertificateRules, ReadsDerObjectIdentifiers) {
  const struct {
    std::vector<std::uint8_t> der;
    std::optional<std::string> text;
  } cases[] = {
      {{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, "1.2.840.10045.3.1.7"},
      {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}, "1.3.132.0.34"},
      {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23}, "1.3.132.0.35"},
      {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x0A}, "1.3.132.0.10"},
      {{0x06, 0x03, 0x55, 0x1D, 0x25}, "2.5.29.37"},
      {{0x06, 0x01, 0x00}, "0.0"},
      {{0x06, 0x02, 0x88, 0x37}, "2.999"},  // a first value of 80 and more: joint-iso-itu-t
      {{0x06, 0x0B, 0x2A, 0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
       "1.2.18446744073709551615"},  // the largest arc: 64 bits
      {{}, std::nullopt},
      {{0x06}, std::nullopt},
      {{0x06, 0x00}, std::nullopt},
      {{0x05, 0x00}, std::nullopt},                          // NULL: explicit parameters
      {{0x30, 0x03, 0x02, 0x01, 0x01}, std::nullopt},        // a SEQUENCE
      {{0x06, 0x03, 0x2B, 0x81, 0x04, 0x00}, std::nullopt},  // longer than its length
      {{0x06, 0x04, 0x2B, 0x81, 0x04}, std::nullopt},        // shorter than its length
      {{0x06, 0x02, 0x2B, 0x81}, std::nullopt},              // the last arc cut off
      {{0x06, 0x03, 0x2B, 0x80, 0x01}, std::nullopt},        // a padded arc
      {{0x06, 0x0C, 0x2A, 0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       std::nullopt},  // an arc beyond 64 bits
  };
  // A case that expects nothing has no text to print, so its label falls back to the input's size.
  for (const auto& c : cases)
    EXPECT_EQ(der_oid_text(c.der), c.text) << (c.text ? *c.text : std::to_string(c.der.size()));
}

// Checks exact names ignoring case and a host's trailing dot. The wildcard cases check that "*"
// covers exactly one non-empty label of the host, and only as the whole left-most label of a
// pattern with at least two labels after it.
TEST(CertificateRules, MatchesDnsNamesAsBrowsersDo) {
  const struct {
    std::string_view pattern;
    std::string_view host;
    bool matches;
  } cases[] = {
      {"api.tavrel.test", "api.tavrel.test", true},
      {"api.tavrel.test", "API.Tavrel.TEST", true},
      {"API.TAVREL.TEST", "api.tavrel.test", true},
      {"api.tavrel.test", "api.tavrel.test.", true},
      {"api.tavrel.test", "api.tavrel.tes", false},
      {"api.tavrel.test", "x.api.tavrel.test", false},
      {"api.tavrel.test", "", false},
      {"", "api.tavrel.test", false},
      {"*.tavrel.test", "ab.tavrel.test", true},
      {"*.tavrel.test", "AB.TAVREL.test", true},
      {"*.Tavrel.Test", "ab.tavrel.test.", true},
      {"*.tavrel.test", "tavrel.test", false},      // not the base name
      {"*.tavrel.test", ".tavrel.test", false},     // not an empty label
      {"*.tavrel.test", "a.b.tavrel.test", false},  // one label only
      {"*.tavrel.test", "ab.tavrel.tests", false},
      {"a*.tavrel.test", "ab.tavrel.test", false},  // partial wildcards
      {"*b.tavrel.test", "ab.tavrel.test", false},
      {"a*c.tavrel.test", "abc.tavrel.test", false},
      {"a*.tavrel.test", "a*.tavrel.test", false},
      {"api.*.test", "api.tavrel.test", false},  // not the left-most label
      {"*.*.test", "a.tavrel.test", false},
      {"*.test", "tavrel.test", false},  // too broad
      {"*", "test", false},
      {"*.", "test.", false},
      {"*.tavrel.test.", "ab.tavrel.test", false},
  };
  // Prints both pattern and host, since the same pattern appears with several hosts.
  for (const auto& c : cases)
    EXPECT_EQ(dns_name_matches(c.pattern, c.host), c.matches) << c.pattern << " " << c.host;
}

// First checks that no bits, or only the two revocation bits, give nothing. Then each case maps a
// status to its code and text. kPartialChain with the unknown-revocation bit still refuses as a
// chaining failure. For the three-fault status the untrusted-root row comes first in kTrustCodes,
// so it wins over validity and usage.
TEST(CertificateRules, TrustStatusRefusesEveryErrorButUnknownRevocation) {
  using namespace trust;
  EXPECT_EQ(trust_fault(0), std::nullopt);
  EXPECT_EQ(trust_fault(kRevocationStatusUnknown | kOfflineRevocation), std::nullopt);

  // code is written as a literal rather than through the rules' constants, so a wrong constant
  // would show up here.
  const struct {
    std::uint32_t status;
    std::uint32_t code;
    std::string_view text;
  } cases[] = {
      {kPartialChain | kRevocationStatusUnknown, 0x800B010A,
       "A certificate chain could not be built to a trusted root authority."},
      {kUntrustedRoot, 0x800B0109,
       "A certificate chain processed, but terminated in a root certificate which is not "
       "trusted by the trust provider."},
      {kNotTimeValid, 0x800B0101,
       "A required certificate is not within its validity period when verifying against the "
       "current system clock or the timestamp in the signed file."},
      {kNotValidForUsage, 0x800B0110, "The certificate is not valid for the requested usage."},
      {kInvalidBasicConstraints, 0x80096019,
       "A certificate's basic constraint extension has not been observed."},
      {kNotSignatureValid, 0x80096004, "The signature of the certificate cannot be verified."},
      {kRevoked, 0x800B010C, "A certificate was explicitly revoked by its issuer."},
      {kExcludedNameConstraint, 0x800B0114,
       "The certificate has an invalid name. The name is not included in the permitted list or "
       "is explicitly excluded."},
      {kNotSupportedCriticalExtension, 0x800B0105,
       "A certificate contains an unknown extension that is marked 'critical'."},
      {kWeakSignature, 0x80096004, "certificate signed with a weak algorithm"},
      {kExplicitDistrust, 0x800B0111,
       "The certificate was explicitly marked as untrusted by the user."},
      // Several faults: the chain's own comes first.
      {kNotTimeValid | kUntrustedRoot | kNotValidForUsage, 0x800B0109,
       "A certificate chain processed, but terminated in a root certificate which is not "
       "trusted by the trust provider."},
      // A bit this code does not know still refuses.
      {0x40000000 | kOfflineRevocation, 0x800B010A,
       "the certificate chain has an unknown error (trust status 0x40000000)"},
  };
  // ASSERT_TRUE ends the whole test on a missing fault, because the next lines dereference it.
  for (const auto& c : cases) {
    const auto fault = trust_fault(c.status);
    ASSERT_TRUE(fault.has_value()) << c.text;
    EXPECT_EQ(fault->code, c.code) << c.text;
    EXPECT_EQ(fault->text, c.text);
  }
}

// weak_digest must name SHA-1 and MD5 for RSA and DSA signatures, and return nothing for SHA-256,
// RSA-PSS, Ed25519 and an empty string.
TEST(CertificateRules, KnowsTheBrokenDigestsOnly) {
  EXPECT_EQ(weak_digest(kSha1Rsa), "SHA-1");
  EXPECT_EQ(weak_digest("1.2.840.10040.4.3"), "SHA-1");
  EXPECT_EQ(weak_digest(kMd5Rsa), "MD5");
  // The list mixes constants with literals, so each literal is wrapped as a string_view to give
  // the initializer list one element type.
  for (std::string_view strong :
       {kSha256Rsa, kSha256Ecdsa, std::string_view("1.2.840.113549.1.1.10"),
        std::string_view("1.3.101.112"), std::string_view("")})
    EXPECT_EQ(weak_digest(strong), std::nullopt) << strong;
}

}  // namespace
}  // namespace zarn::platform::certificate_rules
