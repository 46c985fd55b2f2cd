#include "speechsdk/settings.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <string>

#include "http.h"
#include "util/file.h"
#include "util/system_error.h"

namespace speechsdk {
namespace {

std::mutex settings_lock;
Settings& Current() {
  static Settings settings;
  return settings;
}

}  // namespace

Status CheckBaseURL(const std::string& url) {
  const auto parts = internal::SplitURL(url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https")) {
    return std::unexpected(Error("not an absolute http or https URL with a host"));
  }
  if (parts->has_userinfo || parts->has_query || parts->has_fragment) {
    // A user or password would be named in error texts, and a query or fragment cannot be followed
    // by the endpoint's path.
    return std::unexpected(Error("only a scheme, a host, a port and a path are allowed"));
  }
  return {};
}

Status CheckCAFile(const std::string& path) {
  if (path.empty()) return {};
  const auto pem = speakd::util::ReadFile(path);
  if (!pem) return std::unexpected(Error("read " + path + ": " + speakd::util::SystemReason(pem.error())));

  // Read the way a CA bundle is loaded for verification: every PEM block, certificates counted.
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), &BIO_free);
  const auto free_infos = [](STACK_OF(X509_INFO) * infos) {
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  };
  const std::unique_ptr<STACK_OF(X509_INFO), decltype(free_infos)> infos(
      bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr) : nullptr, free_infos);
  ERR_clear_error();  // a failed parse leaves its reasons behind for the thread's next user
  int certificates = 0;
  for (int i = 0; infos && i < sk_X509_INFO_num(infos.get()); ++i) {
    certificates += sk_X509_INFO_value(infos.get(), i)->x509 != nullptr;
  }
  if (certificates == 0) return std::unexpected(Error(path + ": no PEM certificate in it"));
  return {};
}

Status Configure(const Settings& settings) {
  for (const auto& [field, url] : {std::pair{"TokenBaseURL", &settings.TokenBaseURL},
                                   std::pair{"TTSBaseURL", &settings.TTSBaseURL},
                                   std::pair{"ASRBaseURL", &settings.ASRBaseURL}}) {
    if (auto ok = CheckBaseURL(*url); !ok) {
      return std::unexpected(Error(std::string(field) + ": " + ok.error().Text()));
    }
  }
  std::lock_guard lock(settings_lock);
  Current() = settings;
  return {};
}

Settings CurrentSettings() {
  std::lock_guard lock(settings_lock);
  return Current();
}

}  // namespace speechsdk
