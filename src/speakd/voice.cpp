#include "speakd/voice.h"

#include <limits>

namespace speakd {
namespace {

constexpr std::int32_t kNoMax = std::numeric_limits<std::int32_t>::max();

// Each voice field: its query parameter (the cloud's form key), its largest value, and where it
// goes in the record and in the resolved voice. The service's settings of the voice are rows of
// the settings table.
struct Field {
  const char* parameter;
  std::int32_t max;
  std::optional<std::int32_t> Voice::*value;
  std::int32_t SpeakerVoice::*resolved;
};
constexpr Field kFields[] = {
    {"per", kNoMax, &Voice::person, &SpeakerVoice::person},
    {"spd", 15, &Voice::speed, &SpeakerVoice::speed},
    {"pit", 15, &Voice::pitch, &SpeakerVoice::pitch},
    {"vol", 15, &Voice::volume, &SpeakerVoice::volume},
};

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

std::expected<Voice, std::string> VoiceFromQuery(const Voice& service, const Lookup& query) {
  Voice voice = service;
  for (const Field& f : kFields) {
    const auto text = query(f.parameter);
    // A template whose variable is unset writes "spd=": the text is still spoken, in the
    // service's voice.
    if (!text || text->empty()) continue;
    auto value = ParseVoiceValue(*text, f.max);
    if (!value) return std::unexpected(f.parameter + (" " + value.error()));
    voice.*f.value = *value;
  }
  return voice;
}

SpeakerVoice Resolve(const Voice& voice) {
  SpeakerVoice resolved;
  for (const Field& f : kFields) {
    if (const auto value = voice.*f.value) resolved.*f.resolved = *value;
  }
  return resolved;
}

}  // namespace speakd
