#include "speakd/settings_table.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

#include "speakd/settings.h"

namespace speakd {
namespace {

using Result = std::expected<void, std::string>;

// A text taken as it is, into a field of the settings or of the cloud client's settings.
template <std::string ServiceSettings::*field>
Result Text(std::string_view value, ServiceSettings& into) {
  into.*field = value;
  return {};
}
template <std::string speechsdk::Settings::*field>
Result CloudText(std::string_view value, ServiceSettings& into) {
  into.cloud.*field = value;
  return {};
}

// A voice value, from 0 to max.
template <std::optional<std::int32_t> Voice::*field, std::int32_t max>
Result VoiceValue(std::string_view value, ServiceSettings& into) {
  auto parsed = ParseVoiceValue(value, max);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  into.voice.*field = *parsed;
  return {};
}
constexpr std::int32_t kAnyPerson = std::numeric_limits<std::int32_t>::max();

Result PlayerTimeout(std::string_view value, ServiceSettings& into) {
  auto parsed = ParseDuration(value);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  into.player_timeout = std::move(*parsed);
  return {};
}

Result CacheMax(std::string_view value, ServiceSettings& into) {
  auto parsed = ParseByteSize(value);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  into.cache_max = *parsed;
  return {};
}

// Any other value is refused, so that a later way of cutting cannot be mistaken for this one.
Result Split(std::string_view value, ServiceSettings& into) {
  if (value.empty()) {
    into.split = false;
    return {};
  }
  if (value != "sentences") return std::unexpected(std::string("must be sentences"));
  into.split = true;
  return {};
}

// Read whatever SPEAKD_SPLIT says; a bad value counts only with pieces (CheckSettings).
Result MaxText(std::string_view value, ServiceSettings& into) {
  auto parsed = ParseByteSize(value);
  if (parsed && *parsed > kMostMaxText) {
    parsed = std::unexpected("must be at most 1M (" + std::to_string(kMostMaxText) + " bytes)");
  }
  if (!parsed) {
    into.max_text_invalid = "SPEAKD_MAX_TEXT: " + parsed.error();
    return {};
  }
  into.max_text = static_cast<std::size_t>(*parsed);
  into.max_text_invalid.clear();
  return {};
}

// The local voice by its program's name; empty is none, as unset.
Result Fallback(std::string_view value, ServiceSettings& into) {
  if (!value.empty() && value != kLocalVoiceProgram) {
    return std::unexpected("must be " + std::string(kLocalVoiceProgram));
  }
  into.fallback = value;
  return {};
}

// A whole number of connections; more than a million would not fit a board's descriptors anyway.
Result MaxConnections(std::string_view value, ServiceSettings& into) {
  constexpr std::size_t kMost = 1'000'000;
  const std::string rule = "must be an integer from 1 to " + std::to_string(kMost);
  if (value.empty()) return std::unexpected(rule);
  std::size_t n = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::unexpected(rule);
    n = n * 10 + static_cast<std::size_t>(c - '0');
    if (n > kMost) return std::unexpected(rule);
  }
  if (n == 0) return std::unexpected(rule);
  into.max_connections = n;
  return {};
}

// A budget beyond the address space is no bound at all: it is taken as the largest there is.
Result HeadBudget(std::string_view value, ServiceSettings& into) {
  auto parsed = ParseByteSize(value);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  into.head_budget = static_cast<std::size_t>(
      std::min<std::uint64_t>(*parsed, std::numeric_limits<std::size_t>::max()));
  return {};
}

// Any other word is debug mode, as it always was: the mode only hides notices.
Result Mode(std::string_view value, ServiceSettings& into) {
  into.release = value == "release";
  return {};
}

// The defaults of the cloud's addresses and of the voice are the cloud client's and the cloud's
// own: the table repeats them for the manuals, and a test holds them to the code.
constexpr Setting kTable[] = {
    {"SPEAKD_API_KEY", "", &Text<&ServiceSettings::api_key>, "api_key",
     "the cloud account's API key"},
    {"SPEAKD_SECRET_KEY", "", &Text<&ServiceSettings::secret_key>, "secret_key",
     "the cloud account's secret key"},
    {"SPEAKD_TOKEN_BASE_URL", "https://aip.baidubce.com",
     &CloudText<&speechsdk::Settings::TokenBaseURL>, "",
     "base address of the token endpoint (must be https)"},
    {"SPEAKD_TTS_BASE_URL", "https://tsn.baidu.com", &CloudText<&speechsdk::Settings::TTSBaseURL>,
     "", "base address of the synthesis endpoint"},
    {"SPEAKD_ASR_BASE_URL", "https://vop.baidu.com", &CloudText<&speechsdk::Settings::ASRBaseURL>,
     "", "base address of the recognition endpoint"},
    {"SPEAKD_CA_FILE", "", &CloudText<&speechsdk::Settings::CAFile>, "",
     "PEM bundle trusted instead of the system's roots"},
    {"SPEAKD_VOICE", "0", &VoiceValue<&Voice::person, kAnyPerson>, "",
     "the cloud's speaker number for every text"},
    {"SPEAKD_SPEED", "5", &VoiceValue<&Voice::speed, 15>, "", "speed of every text, 0 to 15"},
    {"SPEAKD_PITCH", "5", &VoiceValue<&Voice::pitch, 15>, "", "pitch of every text, 0 to 15"},
    {"SPEAKD_VOLUME", "5", &VoiceValue<&Voice::volume, 15>, "", "volume of every text, 0 to 15"},
    {"SPEAKD_PLAYER_TIMEOUT", "", &PlayerTimeout, "",
     "how long the player may run on one text (90s, 2m, 1m30s)"},
    {"SPEAKD_CHIME", "", &Text<&ServiceSettings::chime>, "",
     "a sound file played before each text; unset: no chime"},
    {"SPEAKD_CACHE_DIR", "", &Text<&ServiceSettings::cache_dir>, "",
     "the phrase cache's directory; unset: no cache"},
    {"SPEAKD_CACHE_MAX", "64M", &CacheMax, "", "the cap on the phrase cache, in bytes (K, M, G)"},
    {"SPEAKD_SPLIT", "", &Split, "",
     "sentences: each text is spoken in pieces, the next made while one plays; unset: whole"},
    {"SPEAKD_MAX_TEXT", "16384", &MaxText, "",
     "with SPEAKD_SPLIT: the longest text taken, in bytes (K, M; at most 1M)"},
    {"SPEAKD_FALLBACK", "", &Fallback, "",
     "espeak-ng speaks a text on this machine when the cloud fails; unset: no local voice"},
    {"SPEAKD_MQTT_URL", "", &Text<&ServiceSettings::mqtt_url>, "",
     "an MQTT broker to take texts from as well; unset: none"},
    {"SPEAKD_MQTT_USERNAME", "", &Text<&ServiceSettings::mqtt_username>, "mqtt_username",
     "the user speakd logs in to the broker as"},
    {"SPEAKD_MQTT_PASSWORD", "", &Text<&ServiceSettings::mqtt_password>, "mqtt_password",
     "that user's password"},
    {"SPEAKD_MQTT_CA_FILE", "", &Text<&ServiceSettings::mqtt_ca_file>, "",
     "PEM bundle the mqtts broker is checked against instead of the system's roots"},
    {"SPEAKD_SITE_ID", "default", &Text<&ServiceSettings::site_id>, "",
     "this board's site for the broker's texts"},
    {"SPEAKD_HA_DISCOVERY", "", &Text<&ServiceSettings::ha_discovery>, "",
     "the discovery prefix the board announces its entities under (homeassistant); unset: none"},
    {"SPEAKD_MODE", "debug", &Mode, "", "release leaves out the HTTP server's debug notices"},
    {"SPEAKD_MAX_CONNECTIONS", "2048", &MaxConnections, "",
     "the most HTTP connections open at once; beyond, a new one is closed at once"},
    {"SPEAKD_HEAD_BUDGET", "64M", &HeadBudget, "",
     "the memory for request heads still being read, all connections together (K, M, G)"},
    {"SPEAKD_ACCESS_TOKEN", "", &Text<&ServiceSettings::access_token>, "access_token",
     "the Bearer token every request but GET /health must carry; unset: none"},
    // The packaged unit passes it as -addr; it stays in the environment of the service.
    {"SPEAKD_ADDR", ":8080", nullptr, "", "the packaged service's listen address"},
};

constexpr std::string_view kPrefix = "SPEAKD_";

}  // namespace

std::span<const Setting> SettingsTable() { return kTable; }

const Setting* FindSetting(std::string_view name) {
  const auto* row =
      std::ranges::find(kTable, name, [](const Setting& s) { return std::string_view(s.name); });
  return row == std::end(kTable) ? nullptr : row;
}

std::vector<std::string> UnknownSettings(const char* const* environment) {
  std::vector<std::string> unknown;
  for (const char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (name.starts_with(kPrefix) && FindSetting(name) == nullptr) unknown.emplace_back(name);
  }
  std::ranges::sort(unknown);
  const auto repeated = std::ranges::unique(unknown);
  unknown.erase(repeated.begin(), repeated.end());
  return unknown;
}

}  // namespace speakd
