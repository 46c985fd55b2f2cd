#include "speakd/settings.h"

#include <cstdlib>

namespace speakd {

ServiceSettings ReadSettings(const Getenv& getenv) {
  ServiceSettings s;
  const auto read = [&getenv](const char* name, std::string& into) {
    if (auto value = getenv(name)) into = std::move(*value);
  };
  read("SPEAKD_API_KEY", s.api_key);
  read("SPEAKD_SECRET_KEY", s.secret_key);
  read("SPEAKD_TOKEN_BASE_URL", s.cloud.TokenBaseURL);
  read("SPEAKD_TTS_BASE_URL", s.cloud.TTSBaseURL);
  read("SPEAKD_ASR_BASE_URL", s.cloud.ASRBaseURL);
  read("SPEAKD_CA_FILE", s.cloud.CAFile);
  read("SPEAKD_CACHE_DIR", s.cache_dir);
  if (auto max = getenv("SPEAKD_CACHE_MAX")) s.cache_max = std::move(*max);
  return s;
}

std::expected<void, std::string> CheckSettings(const ServiceSettings& settings) {
  const std::pair<const char*, const std::string*> bases[] = {
      {"SPEAKD_TOKEN_BASE_URL", &settings.cloud.TokenBaseURL},
      {"SPEAKD_TTS_BASE_URL", &settings.cloud.TTSBaseURL},
      {"SPEAKD_ASR_BASE_URL", &settings.cloud.ASRBaseURL},
  };
  for (const auto& [name, url] : bases) {
    if (auto ok = speechsdk::CheckBaseURL(*url); !ok) {
      // The value itself is not repeated: it may hold a password.
      return std::unexpected(std::string(name) + ": " + ok.error().Text());
    }
  }
  if (!settings.cloud.TokenBaseURL.starts_with("https://")) {
    return std::unexpected(
        std::string("SPEAKD_TOKEN_BASE_URL: not an https URL (the credentials travel to it)"));
  }
  if (settings.cache_max) {
    if (auto max = ParseByteSize(*settings.cache_max); !max) {
      return std::unexpected("SPEAKD_CACHE_MAX: " + max.error());
    }
  }
  return {};
}

std::expected<std::optional<PhraseCache>, std::string> OpenCache(const ServiceSettings& settings) {
  if (settings.cache_dir.empty()) return std::nullopt;
  std::uint64_t max = kDefaultCacheMax;
  if (settings.cache_max) {
    auto parsed = ParseByteSize(*settings.cache_max);
    if (!parsed) return std::unexpected("SPEAKD_CACHE_MAX: " + parsed.error());
    max = *parsed;
  }
  auto cache = PhraseCache::Open(settings.cache_dir, max);
  if (!cache) return std::unexpected("SPEAKD_CACHE_DIR: " + cache.error());
  return std::move(*cache);
}

void ForgetCredentialsInEnvironment() {
  ::unsetenv("SPEAKD_API_KEY");
  ::unsetenv("SPEAKD_SECRET_KEY");
}

}  // namespace speakd
