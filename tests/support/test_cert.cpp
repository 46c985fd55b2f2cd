/*
 * Has cloudsim generate the keys and certificates, then moves the resulting PEM strings into the
 * tests' own type without copying them.
 */
#include "support/test_cert.h"

#include <chrono>

#include "cloudsim/certificate.h"

namespace speakd::testing {

TestCertificate MakeCertificate() {
  cloudsim::Certificate made = cloudsim::MakeCertificate(std::chrono::days(30));
  return TestCertificate{.ca_pem = std::move(made.ca_pem),
                         .cert_pem = std::move(made.cert_pem),
                         .key_pem = std::move(made.key_pem)};
}

}  // namespace speakd::testing
