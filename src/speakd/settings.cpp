#include "speakd/settings.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hermes/bridge.h"
#include "speakd/settings_table.h"
#include "util/fd.h"
#include "util/file.h"
#include "util/system_error.h"

namespace speakd {
namespace {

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
  // A wildcard would make every topic under it unpublishable.
  if (settings.ha_discovery.find_first_of("+#") != std::string::npos) {
    return std::unexpected(std::string("SPEAKD_HA_DISCOVERY: must not hold + or #"));
  }
  if (auto ok = speechsdk::CheckCAFile(settings.mqtt_ca_file); !ok) {
    return std::unexpected("SPEAKD_MQTT_CA_FILE: " + ok.error().Text());
  }
  return {};
}

// The chime is played by the player on every text: a file that is not there, cannot be read or is
// no file at all is found now rather than as a failed chime before each text. Opened without
// blocking, so that a named pipe is turned away instead of waited on.
std::expected<void, std::string> CheckChime(const std::string& path) {
  if (path.empty()) return {};
  const util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected("SPEAKD_CHIME: open " + path + ": " + util::SystemReason(errno));
  struct stat st{};
  if (::fstat(fd.Get(), &st) != 0) {
    return std::unexpected("SPEAKD_CHIME: stat " + path + ": " + util::SystemReason(errno));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected("SPEAKD_CHIME: " + path + ": not a regular file");
  return {};
}

}  // namespace

ServiceSettings ReadSettings(const Getenv& getenv) {
  ServiceSettings s;
  for (const Setting& row : SettingsTable()) {
    if (row.parse == nullptr) continue;
    auto value = getenv(row.name);
    if (!value) continue;
    // The first bad value is the one reported; the rest are still read.
    if (auto ok = row.parse(*value, s); !ok && s.invalid.empty()) {
      s.invalid = std::string(row.name) + ": " + ok.error();
    }
  }

  // Credentials handed over by the service manager win over the environment; a file that is not
  // there leaves the variable's value.
  const std::string dir = getenv("CREDENTIALS_DIRECTORY").value_or("");
  if (dir.empty()) return s;
  for (const Setting& row : SettingsTable()) {
    if (!row.Credential()) continue;
    const std::string path = dir + "/" + std::string(row.credential_file);
    auto value = util::ReadFile(path);
    if (value) {
      // The parser of a credential takes any text.
      (void)row.parse(StripLineEnd(std::move(*value)), s);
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
  if (auto ok = CheckChime(settings.chime); !ok) return ok;
  if (settings.split && !settings.max_text_invalid.empty()) {
    return std::unexpected(settings.max_text_invalid);
  }
  return CheckBroker(settings);
}

std::expected<std::optional<PhraseCache>, std::string> OpenCache(const ServiceSettings& settings) {
  if (settings.cache_dir.empty()) return std::nullopt;
  auto cache = PhraseCache::Open(settings.cache_dir, settings.cache_max);
  if (!cache) return std::unexpected("SPEAKD_CACHE_DIR: " + cache.error());
  return std::move(*cache);
}

std::expected<std::optional<LocalVoice>, std::string> FindFallback(
    const ServiceSettings& settings, const char* path_list) {
  if (settings.fallback.empty()) return std::nullopt;
  auto voice = LocalVoice::Find(settings.fallback, path_list);
  if (!voice) return std::unexpected("SPEAKD_FALLBACK: " + voice.error());
  return std::move(*voice);
}

void ForgetCredentialsInEnvironment() {
  for (const Setting& row : SettingsTable()) {
    if (!row.Credential()) continue;
    // getenv's string lies in the environment block that /proc/PID/environ shows for the life of
    // the process, also after unsetenv: blank it there first.
    if (char* value = std::getenv(row.name)) std::memset(value, '\0', std::strlen(value));
    ::unsetenv(row.name);
  }
  // Not secret itself, but it points at the credential files, which are read by now: the player
  // has no use for it.
  ::unsetenv("CREDENTIALS_DIRECTORY");
}

}  // namespace speakd
