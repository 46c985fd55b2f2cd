// A throw-away certificate authority and a server certificate signed by it, made in memory at
// run time so that no key is ever committed. The server certificate names IP:127.0.0.1 and
// DNS:localhost; a client trusts it by using ca_pem as its only CA.
#pragma once

#include <string>

namespace speakd::testing {

struct TestCertificate {
  std::string ca_pem;    // the CA's certificate (CA:TRUE, self-signed)
  std::string cert_pem;  // the server's certificate, signed by the CA
  std::string key_pem;   // the server's private key (PKCS#8, unencrypted)
};

// Makes fresh P-256 keys and certificates valid from an hour ago for 30 days. Throws
// std::runtime_error with OpenSSL's reason when a step fails. Safe to call from any thread.
TestCertificate MakeCertificate();

}  // namespace speakd::testing
