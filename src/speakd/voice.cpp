#include "speakd/voice.h"

#include <limits>

namespace speakd {
namespace {

constexpr std::int32_t kNoMax = std::numeric_limits<std::int32_t>::max();

// Each voice field: its setting, its query parameter (the cloud's form key), its largest value,
// and where it goes in the record and in the resolved voice.
struct Field {
  const char* setting;
  const char* parameter;
  std::int32_t max;
  std::optional<std::int32_t> Voice::*value;
  std::int32_t SpeakerVoice::*resolved;
};
constexpr Field kFields[] = {
    {"SPEAKD_VOICE", "per", kNoMax, &Voice::person, &SpeakerVoice::person},
    {"SPEAKD_SPEED", "spd", 15, &Voice::speed, &SpeakerVoice::speed},
    {"SPEAKD_PITCH", "pit", 15, &Voice::pitch, &SpeakerVoice::pitch},
    {"SPEAKD_VOLUME", "vol", 15, &Voice::volume, &SpeakerVoice::volume},
};

// Fills in every field whose name lookup finds (an empty value too, unless empty_is_absent); the
// error names the first bad one, then the separator and the rule.
std::expected<Voice, std::string> Read(Voice voice, const Lookup& lookup, const char* Field::*name,
                                       std::string_view separator, bool empty_is_absent) {
  for (const Field& f : kFields) {
    const auto text = lookup(f.*name);
    if (!text || (empty_is_absent && text->empty())) continue;
    auto value = ParseVoiceValue(*text, f.max);
    if (!value) return std::unexpected(f.*name + std::string(separator) + value.error());
    voice.*f.value = *value;
  }
  return voice;
}

}  // namespace

std::expected<std::int32_t, std::string> ParseVoiceValue(std::string_view text, std::int32_t max) {
  const auto rule = [max] {
    return max == kNoMax ? std::string("must be a non-negative integer")
                         : "must be an integer from 0 to " + std::to_string(max);
  };
  if (text.empty()) return std::unexpected(rule());
  std::int32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(rule());
    const int digit = c - '0';
    if (value > (max - digit) / 10) return std::unexpected(rule());  // value * 10 + digit > max
    value = value * 10 + digit;
  }
  return value;
}

std::expected<Voice, std::string> VoiceFromSettings(const Lookup& getenv) {
  return Read(Voice{}, getenv, &Field::setting, ": ", false);
}

std::expected<Voice, std::string> VoiceFromQuery(const Voice& service, const Lookup& query) {
  // A template whose variable is unset writes "spd=": the text is still spoken, in the service's
  // voice.
  return Read(service, query, &Field::parameter, " ", true);
}

SpeakerVoice Resolve(const Voice& voice) {
  SpeakerVoice resolved;
  for (const Field& f : kFields) {
    if (const auto value = voice.*f.value) resolved.*f.resolved = *value;
  }
  return resolved;
}

}  // namespace speakd
