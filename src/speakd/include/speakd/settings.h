// The service's settings: environment variables read once at start-up, and the credential files
// of a service manager (systemd's LoadCredential=).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "cache/cache.h"
#include "engine/server.h"
#include "localvoice/local_voice.h"
#include "util/duration.h"
#include "speakd/voice.h"
#include "speechsdk/settings.h"

namespace speakd {

// SPEAKD_MAX_TEXT's default, and the most it may be.
inline constexpr std::size_t kDefaultMaxText = 16384;
inline constexpr std::size_t kMostMaxText = 1024 * 1024;

struct ServiceSettings {
  std::string api_key;     // SPEAKD_API_KEY
  std::string secret_key;  // SPEAKD_SECRET_KEY
  // SPEAKD_TOKEN_BASE_URL, SPEAKD_TTS_BASE_URL, SPEAKD_ASR_BASE_URL, SPEAKD_CA_FILE
  speechsdk::Settings cloud;
  // SPEAKD_VOICE, SPEAKD_SPEED, SPEAKD_PITCH, SPEAKD_VOLUME: the voice of every synthesis.
  Voice voice;
  // SPEAKD_PLAYER_TIMEOUT: how long the player may run; unset: as long as it likes.
  std::optional<Duration> player_timeout;
  std::string chime;  // SPEAKD_CHIME: the sound played before each text; empty: none
  std::string cache_dir;                 // SPEAKD_CACHE_DIR; empty: no phrase cache
  std::uint64_t cache_max = kDefaultCacheMax;  // SPEAKD_CACHE_MAX, in bytes
  // SPEAKD_SPLIT is "sentences": texts are spoken in pieces, and may have up to max_text bytes
  // (SPEAKD_MAX_TEXT, read only then: a bad value is max_text_invalid, which CheckSettings
  // reports only with pieces).
  bool split = false;
  std::size_t max_text = kDefaultMaxText;
  std::string max_text_invalid;
  // SPEAKD_FALLBACK: the local voice that speaks a text when the cloud fails (kLocalVoiceProgram,
  // the only one); empty: none.
  std::string fallback;
  // Texts from a message broker. mqtt_url is SPEAKD_MQTT_URL; empty: no broker, and the other
  // four are neither checked nor used. The username and password (SPEAKD_MQTT_USERNAME,
  // SPEAKD_MQTT_PASSWORD) are credentials like the cloud keys; empty: none.
  std::string mqtt_url;
  std::string mqtt_username, mqtt_password;
  std::string mqtt_ca_file;        // SPEAKD_MQTT_CA_FILE; empty: the system's roots
  std::string site_id = "default";  // SPEAKD_SITE_ID
  // SPEAKD_HA_DISCOVERY: the discovery prefix of a home-automation hub; empty: no discovery
  // messages. Read only with a broker.
  std::string ha_discovery;
  bool release = false;  // SPEAKD_MODE is "release": the HTTP server leaves out its debug notices
  // SPEAKD_MAX_CONNECTIONS and SPEAKD_HEAD_BUDGET: the HTTP server's bounds on all connections.
  std::size_t max_connections = engine::kDefaultMaxConnections;
  std::size_t head_budget = engine::kDefaultHeadBudget;
  // SPEAKD_ACCESS_TOKEN, a credential like the keys: the token every request but GET /health must
  // present (speakd/access.h); empty: none needed.
  std::string access_token;
  // Why a credential file could not be read ("CREDENTIALS_DIRECTORY: read PATH: reason"); empty
  // when all went well. CheckSettings reports it.
  std::string unreadable;
  // Why a value cannot be used ("SPEAKD_SPEED: must be an integer from 0 to 15"), the value not
  // repeated; empty when all are good. CheckSettings reports it.
  std::string invalid;
};

using Getenv = Lookup;  // the environment, or a test's stand-in for it

// Reads the settings of the table (speakd/settings_table.h); an unset variable keeps its default
// (the credentials: empty). When CREDENTIALS_DIRECTORY is set, its files of the credentials
// (api_key, secret_key, mqtt_username, mqtt_password and access_token), where they exist, replace
// the variables SPEAKD_API_KEY, SPEAKD_SECRET_KEY, SPEAKD_MQTT_USERNAME, SPEAKD_MQTT_PASSWORD and
// SPEAKD_ACCESS_TOKEN: the whole file
// is the value, one "\n" or "\r\n" at its end removed. Reads those files, so call it only once
// the command line asks for a service.
ServiceSettings ReadSettings(const Getenv& getenv);

// Checks what was read: the credential files could be read; the voice and the player's time
// limit are well formed; the chime, if any, is a regular file that can be opened for reading; the
// base addresses are each an
// absolute http or https URL with a host, the token base https; the CA file, if any, can be read
// and holds a certificate. With pieces, SPEAKD_MAX_TEXT is a size from 1 byte to 1M. With a
// broker URL: it is an mqtt:// or mqtts:// address without user
// information, a password comes with a username, the site is not empty, and the broker's CA file
// is checked like the cloud's. The error text names the variable; it never holds a credential or
// repeats a URL.
[[nodiscard]] std::expected<void, std::string> CheckSettings(const ServiceSettings& settings);

// The phrase cache the settings ask for: none when SPEAKD_CACHE_DIR is empty, else the directory
// opened (and created if missing) with the cap of SPEAKD_CACHE_MAX. The error names the variable.
[[nodiscard]] std::expected<std::optional<PhraseCache>, std::string> OpenCache(
    const ServiceSettings& settings);

// The local voice the settings ask for: none when SPEAKD_FALLBACK is empty, else its program
// found in path_list (PATH's form) now. The error names the variable and is LookPath's.
[[nodiscard]] std::expected<std::optional<LocalVoice>, std::string> FindFallback(
    const ServiceSettings& settings, const char* path_list);

// Removes the credentials from the process environment, so that no child process inherits them,
// and blanks their values (with NUL bytes) in the environment block first, so that
// /proc/PID/environ no longer shows them. CREDENTIALS_DIRECTORY goes too (unset, not blanked:
// it names a place, not a secret). Call after ReadSettings (which copies them) and before any
// thread starts.
void ForgetCredentialsInEnvironment();

}  // namespace speakd
