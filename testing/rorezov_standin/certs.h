#pragma once

#include <string>

namespace testing_support {

// TLS material made fresh for one run: a test certificate authority with a server certificate for
// 127.0.0.1 and localhost, and a second, untrusted authority with its own server certificate for
// the same names (a "wrong certificate" server). All files are PEM; keys are P-256.
struct TestCertificates {
  std::string caCert;
  std::string serverCert;
  std::string serverKey;
  std::string untrustedCaCert;
  std::string untrustedServerCert;
  std::string untrustedServerKey;

  // Writes the files into `dir` (which must exist). Throws std::runtime_error on failure.
  static TestCertificates generate(const std::string& dir);
  // The files an earlier generate() wrote into `dir`.
  static TestCertificates in(const std::string& dir);
};

}  // namespace testing_support
