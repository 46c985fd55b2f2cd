#include "speechsdk/settings.h"

#include <mutex>
#include <string>

#include "http.h"

namespace speechsdk {
namespace {

std::mutex settings_lock;
Settings& Current() {
  static Settings settings;
  return settings;
}

Status CheckBase(const char* field, const std::string& url) {
  const auto parts = internal::SplitURL(url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https")) {
    return std::unexpected(Error(std::string(field) + " is not an absolute http or https URL: \"" +
                                 url + "\""));
  }
  if (parts->has_userinfo || parts->has_query || parts->has_fragment) {
    // A user or password would be named in error texts, and a query or fragment cannot be followed
    // by the endpoint's path.
    return std::unexpected(Error(std::string(field) +
                                 " must hold only a scheme, a host, a port and a path"));
  }
  return {};
}

}  // namespace

Status Configure(const Settings& settings) {
  for (const auto& [field, url] : {std::pair{"TokenBaseURL", &settings.TokenBaseURL},
                                   std::pair{"TTSBaseURL", &settings.TTSBaseURL},
                                   std::pair{"ASRBaseURL", &settings.ASRBaseURL}}) {
    if (auto ok = CheckBase(field, *url); !ok) return ok;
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
