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
