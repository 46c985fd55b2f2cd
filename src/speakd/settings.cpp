#include "speakd/settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hermes/bridge.h"
#include "util/file.h"
#include "util/system_error.h"

namespace speakd {
namespace {

// The environment variables that hold the credentials, and the names of their files in the
// credentials directory.
struct Credential {
  const char* variable;
  const char* file;
  std::string ServiceSettings::*field;
};
constexpr Credential kCredentials[] = {
    {"SPEAKD_API_KEY", "api_key", &ServiceSettings::api_key},
    {"SPEAKD_SECRET_KEY", "secret_key", &ServiceSettings::secret_key},
    {"SPEAKD_MQTT_USERNAME", "mqtt_username", &ServiceSettings::mqtt_username},
    {"SPEAKD_MQTT_PASSWORD", "mqtt_password", &ServiceSettings::mqtt_password},
};

// A credential file holds the value alone, perhaps ended by one line break.
std::string StripLineEnd(std::string value) {
  if (!value.ends_with('\n')) return value;
  value.pop_back();
  if (value.ends_with('\r')) value.pop_back();
  return value;
}

// The broker's settings, only when there is a broker.
std::expected<void, std::string> CheckBroker(const ServiceSettings& settings) {
  if (settings.mqtt_url.empty()) return {};
  if (auto endpoint = hermes::ParseBrokerUrl(settings.mqtt_url); !endpoint) {
    return std::unexpected("SPEAKD_MQTT_URL: " + endpoint.error());
  }
  if (!settings.mqtt_password.empty() && settings.mqtt_username.empty()) {
    return std::unexpected(std::string("SPEAKD_MQTT_PASSWORD: set without SPEAKD_MQTT_USERNAME"));
  }
  if (settings.site_id.empty()) {
    return std::unexpected(std::string("SPEAKD_SITE_ID: must not be empty"));
  }
  if (auto ok = speechsdk::CheckCAFile(settings.mqtt_ca_file); !ok) {
    return std::unexpected("SPEAKD_MQTT_CA_FILE: " + ok.error().Text());
  }
  return {};
}

}  // namespace

ServiceSettings ReadSettings(const Getenv& getenv) {
  ServiceSettings s;
  const auto read = [&getenv](const char* name, std::string& into) {
    if (auto value = getenv(name)) into = std::move(*value);
  };
  for (const Credential& c : kCredentials) read(c.variable, s.*c.field);
  read("SPEAKD_TOKEN_BASE_URL", s.cloud.TokenBaseURL);
  read("SPEAKD_TTS_BASE_URL", s.cloud.TTSBaseURL);
  read("SPEAKD_ASR_BASE_URL", s.cloud.ASRBaseURL);
  read("SPEAKD_CA_FILE", s.cloud.CAFile);
  read("SPEAKD_CACHE_DIR", s.cache_dir);
  read("SPEAKD_MQTT_URL", s.mqtt_url);
  read("SPEAKD_MQTT_CA_FILE", s.mqtt_ca_file);
  read("SPEAKD_SITE_ID", s.site_id);
  if (auto voice = VoiceFromSettings(getenv)) {
    s.voice = *voice;
  } else {
    s.invalid = voice.error();
  }
  if (auto limit = getenv("SPEAKD_PLAYER_TIMEOUT"); limit && s.invalid.empty()) {
    auto parsed = ParseDuration(*limit);
    if (parsed) {
      s.player_timeout = std::move(*parsed);
    } else {
      s.invalid = "SPEAKD_PLAYER_TIMEOUT: " + parsed.error();
    }
  }
  if (auto max = getenv("SPEAKD_CACHE_MAX"); max && s.invalid.empty()) {
    auto parsed = ParseByteSize(*max);
    if (parsed) {
      s.cache_max = *parsed;
    } else {
      s.invalid = "SPEAKD_CACHE_MAX: " + parsed.error();
    }
  }

  // Credentials handed over by the service manager win over the environment; a file that is not
  // there leaves the variable's value.
  std::string dir;
  read("CREDENTIALS_DIRECTORY", dir);
  if (dir.empty()) return s;
  for (const Credential& c : kCredentials) {
    const std::string path = dir + "/" + c.file;
    auto value = util::ReadFile(path);
    if (value) {
      s.*c.field = StripLineEnd(std::move(*value));
    } else if (value.error() != ENOENT && s.unreadable.empty()) {
      s.unreadable = "CREDENTIALS_DIRECTORY: read " + path + ": " + util::SystemReason(value.error());
    }
  }
  return s;
}

std::expected<void, std::string> CheckSettings(const ServiceSettings& settings) {
  if (!settings.unreadable.empty()) return std::unexpected(settings.unreadable);
  if (!settings.invalid.empty()) return std::unexpected(settings.invalid);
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
  // Found now rather than at the first request, which could only fail.
  if (auto ok = speechsdk::CheckCAFile(settings.cloud.CAFile); !ok) {
    return std::unexpected("SPEAKD_CA_FILE: " + ok.error().Text());
  }
  return CheckBroker(settings);
}

std::expected<std::optional<PhraseCache>, std::string> OpenCache(const ServiceSettings& settings) {
  if (settings.cache_dir.empty()) return std::nullopt;
  auto cache = PhraseCache::Open(settings.cache_dir, settings.cache_max);
  if (!cache) return std::unexpected("SPEAKD_CACHE_DIR: " + cache.error());
  return std::move(*cache);
}

void ForgetCredentialsInEnvironment() {
  for (const Credential& c : kCredentials) {
    // getenv's string lies in the environment block that /proc/PID/environ shows for the life of
    // the process, also after unsetenv: blank it there first.
    if (char* value = std::getenv(c.variable)) std::memset(value, '\0', std::strlen(value));
    ::unsetenv(c.variable);
  }
}

}  // namespace speakd
