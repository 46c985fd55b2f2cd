#include "cloudsim/certificate.h"

#include <gtest/gtest.h>

#include <chrono>

namespace speakd::cloudsim {
namespace {

TEST(CertificateTest, ValidityAndKeyMatch) {
  using std::chrono::hours;
  const Certificate made = MakeCertificate(hours(48));
  EXPECT_TRUE(made.ca_pem.starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_TRUE(made.key_pem.starts_with("-----BEGIN PRIVATE KEY-----"));
  EXPECT_TRUE(ValidFor(made.cert_pem, hours(47)));
  EXPECT_FALSE(ValidFor(made.cert_pem, hours(49)));
  EXPECT_TRUE(ValidFor(MakeCertificate(hours(24 * 3650)).cert_pem, hours(24 * 3649)));
  EXPECT_FALSE(ValidFor("not a certificate", hours(0)));
  EXPECT_FALSE(ValidFor("", hours(0)));

  EXPECT_TRUE(KeyMatches(made.cert_pem, made.key_pem));
  EXPECT_FALSE(KeyMatches(made.cert_pem, MakeCertificate(hours(1)).key_pem));
  EXPECT_FALSE(KeyMatches(made.cert_pem, "not a key"));
}

}  // namespace
}  // namespace speakd::cloudsim
