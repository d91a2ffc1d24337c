#pragma once

// Certificates for TLS tests, made at test time: a root CA, an intermediate CA, a leaf
// it issued for localhost / 127.0.0.1 / api.tavrel.test, a leaf for another name and a
// self-signed leaf. All PEM.

#include <string>

namespace zarn::host::tls::testing {

struct TestIdentity {
  std::string chain_pem;  // the leaf, then the intermediates the server sends
  std::string key_pem;
};

struct TestPki {
  std::string root_pem;
  TestIdentity issued;       // localhost, 127.0.0.1, api.tavrel.test
  TestIdentity wrong_name;   // other.tavrel.test only, issued by the same CA
  TestIdentity self_signed;  // localhost, 127.0.0.1, not under the root

  static TestPki make();
  // Writes the root to `path` and makes it OpenSSL's trusted set (SSL_CERT_FILE).
  void trust_root(const std::string& path) const;
};

}  // namespace zarn::host::tls::testing
