#include "cloudsim/certificate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string_view>

namespace speakd::cloudsim {
namespace {

TEST(CertificateTest, ValidityAndKeyMatch) {
  using std::chrono::hours;
  const Certificate made = MakeCertificate(hours(48)).value();
  EXPECT_TRUE(made.ca_pem.starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_TRUE(made.key_pem.starts_with("-----BEGIN PRIVATE KEY-----"));
  EXPECT_TRUE(ValidFor(made.cert_pem, hours(47)));
  EXPECT_FALSE(ValidFor(made.cert_pem, hours(49)));
  EXPECT_TRUE(ValidFor(MakeCertificate(hours(24 * 3650))->cert_pem, hours(24 * 3649)));
  EXPECT_FALSE(ValidFor("not a certificate", hours(0)));
  EXPECT_FALSE(ValidFor("", hours(0)));

  EXPECT_TRUE(KeyMatches(made.cert_pem, made.key_pem));
  EXPECT_FALSE(KeyMatches(made.cert_pem, MakeCertificate(hours(1))->key_pem));
  EXPECT_FALSE(KeyMatches(made.cert_pem, "not a key"));
}

TEST(CertificateTest, NamesOnlyWhatItIsGiven) {
  using std::chrono::hours;
  const struct {
    std::string_view names;
    std::string_view host;
    bool certified;
  } cases[] = {
      {kLoopbackNames, "127.0.0.1", true},
      {kLoopbackNames, "::1", true},
      {kLoopbackNames, "localhost", true},
      {kLoopbackNames, "127.0.0.2", false},
      {kLoopbackNames, "other.example", false},
      {"DNS:other.example", "other.example", true},
      {"DNS:other.example", "127.0.0.1", false},
      // The common name stays "localhost"; it certifies nothing once alternative names exist.
      {"DNS:other.example", "localhost", false},
      {"IP:127.0.0.2", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Certifies(MakeCertificate(hours(1), c.names)->cert_pem, c.host), c.certified)
        << c.names << " for " << c.host;
  }
  EXPECT_TRUE(Certifies(MakeCertificate(hours(1))->cert_pem, "localhost"));
  EXPECT_FALSE(Certifies("not a certificate", "localhost"));
  const auto refused = MakeCertificate(hours(1), "NOT-A-TYPE:x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("making the certificate failed at NOT-A-TYPE:x: "))
      << refused.error();
}

}  // namespace
}  // namespace speakd::cloudsim
