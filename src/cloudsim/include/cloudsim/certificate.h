// A private certificate authority and a server certificate signed by it, made in memory, for the
// stand-ins of the cloud speech service. The server certificate names the loopback addresses and
// localhost unless told otherwise; a client trusts it by using ca_pem as its only CA. The CA's key
// is thrown away once the server certificate is signed, so nothing else can ever be signed by that
// CA.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace speakd::cloudsim {

struct Certificate {
  std::string ca_pem;    // the CA's certificate (CA:TRUE, self-signed)
  std::string cert_pem;  // the server's certificate, signed by the CA
  std::string key_pem;   // the server's private key (PKCS#8, unencrypted)
};

// The names a server certificate certifies by default, in OpenSSL's subjectAltName form: comma-
// separated entries "IP:address" and "DNS:name".
inline constexpr std::string_view kLoopbackNames = "IP:127.0.0.1,IP:::1,DNS:localhost";

// Makes fresh P-256 keys and certificates valid from an hour ago for `validity`, the server's
// naming exactly `names` (as kLoopbackNames spells them). The error names the step that failed,
// with OpenSSL's reason (a malformed name included). Safe to call from any thread.
[[nodiscard]] std::expected<Certificate, std::string> MakeCertificate(
    std::chrono::hours validity, std::string_view names = kLoopbackNames);

// Whether the first certificate in `pem` is still valid `margin` from now; false when it does not
// parse.
bool ValidFor(std::string_view pem, std::chrono::hours margin);

// Whether the first certificate in `cert_pem` names `host`, an IP address or a DNS name, among its
// subject alternative names; false when it does not parse.
bool Certifies(std::string_view cert_pem, std::string_view host);

// Whether the private key in `key_pem` belongs to the first certificate in `cert_pem`.
bool KeyMatches(std::string_view cert_pem, std::string_view key_pem);

}  // namespace speakd::cloudsim
