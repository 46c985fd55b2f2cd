#include "cloudsim/certificate.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace speakd::cloudsim {
namespace {

// Each OpenSSL object below has exactly one owner, which frees it with its own free function.
template <auto Free>
struct Freer {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<&EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Freer<&X509_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Freer<&X509_EXTENSION_free>>;
using Bio = std::unique_ptr<BIO, Freer<&BIO_free_all>>;
using Bignum = std::unique_ptr<BIGNUM, Freer<&BN_free>>;

// The failure of one step, with OpenSSL's reason alone ("no start line"), without the packed
// code and library names of ERR_error_string.
std::unexpected<std::string> Failed(std::string_view step) {
  const char* reason = nullptr;
  if (const auto code = ERR_get_error(); code != 0) reason = ERR_reason_error_string(code);
  ERR_clear_error();
  return std::unexpected("making the certificate failed at " + std::string(step) + ": " +
                         (reason != nullptr ? reason : "unknown error"));
}

std::expected<Key, std::string> NewKey() {
  Key key(EVP_EC_gen("P-256"));
  if (key == nullptr) return Failed("key generation");
  return key;
}

using Extensions = std::initializer_list<std::pair<int, const char*>>;

// A version 3 certificate for `key` named CN=`common_name`, signed by `issuer_key`. Without an
// issuer certificate it is self-signed.
std::expected<Cert, std::string> NewCert(const char* common_name, EVP_PKEY* key, X509* issuer,
                                         EVP_PKEY* issuer_key, std::chrono::hours validity,
                                         Extensions extensions) {
  Cert cert(X509_new());
  if (cert == nullptr) return Failed("X509_new");
  X509* x = cert.get();
  if (X509_set_version(x, X509_VERSION_3) != 1) return Failed("version");

  Bignum serial(BN_new());
  if (serial == nullptr || BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x)) == nullptr) {
    return Failed("serial number");
  }

  // Whole days and the hours left over keep the seconds within a 32-bit long.
  const auto days = std::chrono::duration_cast<std::chrono::days>(validity);
  const auto hours = validity - days;
  if (X509_gmtime_adj(X509_getm_notBefore(x), -60 * 60) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(x), static_cast<int>(days.count()),
                       static_cast<long>(hours.count()) * 60 * 60, nullptr) == nullptr) {
    return Failed("validity");
  }

  X509_NAME* name = X509_get_subject_name(x);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                 0) != 1)
    return Failed("subject");
  if (X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name) != 1)
    return Failed("issuer");
  if (X509_set_pubkey(x, key) != 1) return Failed("public key");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    Extension ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
    if (ext == nullptr) return Failed(value);
    if (X509_add_ext(x, ext.get(), -1) != 1) return Failed(value);
  }
  if (X509_sign(x, issuer_key, EVP_sha256()) <= 0) return Failed("signing");
  return cert;
}

template <class Write>
std::expected<std::string, std::string> Pem(Write write) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr) return Failed("BIO_new");
  if (write(bio.get()) != 1) return Failed("PEM encoding");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

std::expected<Certificate, std::string> MakeCertificate(std::chrono::hours validity,
                                                        std::string_view names) {
  const auto ca_key = NewKey();
  if (!ca_key) return std::unexpected(ca_key.error());
  const auto ca = NewCert("speakd local CA", ca_key->get(), nullptr, ca_key->get(), validity,
                          {{NID_basic_constraints, "critical,CA:TRUE"},
                           {NID_key_usage, "critical,keyCertSign,cRLSign"},
                           {NID_subject_key_identifier, "hash"}});
  if (!ca) return std::unexpected(ca.error());
  const auto key = NewKey();
  if (!key) return std::unexpected(key.error());
  const std::string alt_names(names);
  const auto cert = NewCert("localhost", key->get(), ca->get(), ca_key->get(), validity,
                            {{NID_basic_constraints, "critical,CA:FALSE"},
                             {NID_key_usage, "critical,digitalSignature"},
                             {NID_ext_key_usage, "serverAuth"},
                             {NID_subject_alt_name, alt_names.c_str()},
                             {NID_subject_key_identifier, "hash"},
                             {NID_authority_key_identifier, "keyid:always"}});
  if (!cert) return std::unexpected(cert.error());
  auto ca_pem = Pem([&](BIO* bio) { return PEM_write_bio_X509(bio, ca->get()); });
  auto cert_pem = Pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert->get()); });
  auto key_pem = Pem([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key->get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  for (const auto* pem : {&ca_pem, &cert_pem, &key_pem}) {
    if (!*pem) return std::unexpected(pem->error());
  }
  return Certificate{.ca_pem = std::move(*ca_pem),
                     .cert_pem = std::move(*cert_pem),
                     .key_pem = std::move(*key_pem)};
}

namespace {

Cert ReadCert(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  return cert;
}

}  // namespace

bool ValidFor(std::string_view pem, std::chrono::hours margin) {
  const Cert cert = ReadCert(pem);
  if (cert == nullptr) return false;
  // The distance from now to the end of validity, as days and seconds: no time_t involved.
  int days = 0;
  int seconds = 0;
  if (ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(cert.get())) != 1) return false;
  const auto left = std::chrono::days(days) + std::chrono::seconds(seconds);
  return left > margin;
}

bool Certifies(std::string_view cert_pem, std::string_view host) {
  const Cert cert = ReadCert(cert_pem);
  if (cert == nullptr) return false;
  const std::string name(host);
  // An address is matched against the IP entries, a name against the DNS entries; never against
  // the subject's common name.
  const bool matched = X509_check_ip_asc(cert.get(), name.c_str(), 0) == 1 ||
                       X509_check_host(cert.get(), name.data(), name.size(),
                                       X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr) == 1;
  ERR_clear_error();
  return matched;
}

bool KeyMatches(std::string_view cert_pem, std::string_view key_pem) {
  const Cert cert = ReadCert(cert_pem);
  Bio bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  const Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  const bool matches = cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
  ERR_clear_error();
  return matches;
}

}  // namespace speakd::cloudsim
