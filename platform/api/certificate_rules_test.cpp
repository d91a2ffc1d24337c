#include "platform/api/certificate_rules.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zarn::platform::certificate_rules {
namespace {

constexpr std::string_view kSha256Rsa = "1.2.840.113549.1.1.11";
constexpr std::string_view kSha1Rsa = "1.2.840.113549.1.1.5";
constexpr std::string_view kMd5Rsa = "1.2.840.113549.1.1.4";
constexpr std::string_view kSha1Ecdsa = "1.2.840.10045.4.1";
constexpr std::string_view kSha256Ecdsa = "1.2.840.10045.4.3.2";

TEST(CertificateRules, JudgesEachCertificateBelowTheAnchorAndTheAnchorsKey) {
  const ChainElement leaf{kSha256Rsa, 2048, false};
  const ChainElement ecdsa_leaf{kSha256Ecdsa, 0, false};
  const ChainElement intermediate{kSha256Rsa, 4096, true};
  const ChainElement root{kSha256Rsa, 4096, true};
  // An anchor's own signature is not judged, nor whether it is a CA.
  const ChainElement sha1_root{kSha1Rsa, 2048, false};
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
      {"trusted leaf", {{kSha1Rsa, 2048, false}}, std::nullopt},
      {"SHA-1 leaf",
       {{kSha1Rsa, 2048, false}, root},
       "certificate signed with a weak algorithm (SHA-1)"},
      {"MD5 leaf",
       {{kMd5Rsa, 2048, false}, root},
       "certificate signed with a weak algorithm (MD5)"},
      {"ECDSA over SHA-1",
       {{kSha1Ecdsa, 0, false}, root},
       "certificate signed with a weak algorithm (SHA-1)"},
      {"SHA-1 intermediate",
       {leaf, {kSha1Rsa, 4096, true}, root},
       "certificate signed with a weak algorithm (SHA-1)"},
      {"RSA-1024 leaf", {{kSha256Rsa, 1024, false}, root}, "RSA key shorter than 2048 bits"},
      {"RSA-2047 intermediate",
       {leaf, {kSha256Rsa, 2047, true}, root},
       "RSA key shorter than 2048 bits"},
      {"RSA-1024 root",
       {leaf, intermediate, {kSha256Rsa, 1024, true}},
       "RSA key shorter than 2048 bits"},
      {"RSA-1024 trusted leaf", {{kSha256Rsa, 1024, false}}, "RSA key shorter than 2048 bits"},
      {"intermediate without CA:true",
       {leaf, {kSha256Rsa, 2048, false}, root},
       "intermediate certificate is not a CA"},
      {"second intermediate without CA:true",
       {leaf, intermediate, {kSha256Rsa, 2048, false}, root},
       "intermediate certificate is not a CA"},
      // The leaf's own fault comes first.
      {"SHA-1 leaf under a non-CA",
       {{kSha1Rsa, 2048, false}, {kSha256Rsa, 2048, false}, root},
       "certificate signed with a weak algorithm (SHA-1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(chain_fault(c.chain), c.fault) << c.what;
}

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
  for (const auto& c : cases)
    EXPECT_EQ(dns_name_matches(c.pattern, c.host), c.matches) << c.pattern << " " << c.host;
}

TEST(CertificateRules, TrustStatusRefusesEveryErrorButUnknownRevocation) {
  using namespace trust;
  EXPECT_EQ(trust_fault(0), std::nullopt);
  EXPECT_EQ(trust_fault(kRevocationStatusUnknown | kOfflineRevocation), std::nullopt);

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
  for (const auto& c : cases) {
    const auto fault = trust_fault(c.status);
    ASSERT_TRUE(fault.has_value()) << c.text;
    EXPECT_EQ(fault->code, c.code) << c.text;
    EXPECT_EQ(fault->text, c.text);
  }
}

TEST(CertificateRules, KnowsTheBrokenDigestsOnly) {
  EXPECT_EQ(weak_digest(kSha1Rsa), "SHA-1");
  EXPECT_EQ(weak_digest("1.2.840.10040.4.3"), "SHA-1");
  EXPECT_EQ(weak_digest(kMd5Rsa), "MD5");
  for (std::string_view strong :
       {kSha256Rsa, kSha256Ecdsa, std::string_view("1.2.840.113549.1.1.10"),
        std::string_view("1.3.101.112"), std::string_view("")})
    EXPECT_EQ(weak_digest(strong), std::nullopt) << strong;
}

}  // namespace
}  // namespace zarn::platform::certificate_rules
