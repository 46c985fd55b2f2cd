// The voice of a synthesis: speaker, speed, pitch and volume, from the service's settings (rows of
// speakd/settings_table.h, parsed with ParseVoiceValue) and from a request's query, resolved into
// the Speaker's voice.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "speaker/voice.h"

namespace speakd {

// What is set of the voice. A field left unset keeps the cloud client's default (per 0, spd 5,
// pit 5, vol 5).
struct Voice {
  std::optional<std::int32_t> person;  // per: which speaker; any non-negative integer
  std::optional<std::int32_t> speed;   // spd: 0 to 15
  std::optional<std::int32_t> pitch;   // pit: 0 to 15
  std::optional<std::int32_t> volume;  // vol: 0 to 15
};

// Looks a name up: an environment variable, a query parameter. nullopt when it is not there.
using Lookup = std::function<std::optional<std::string>(const char* name)>;

// The service's voice with the query parameters per, spd, pit and vol (the first value of each)
// put over it. An empty parameter counts as absent. Error, for the first bad one: "spd must be an
// integer from 0 to 15", "per must be a non-negative integer".
[[nodiscard]] std::expected<Voice, std::string> VoiceFromQuery(const Voice& service,
                                                               const Lookup& query);

// The voice the Speaker takes: each field that is set, the library's default for the others.
SpeakerVoice Resolve(const Voice& voice);

// A voice value: ASCII digits only (no sign, no spaces; leading zeros are fine), at most max.
// The error is the rule: "must be an integer from 0 to 15", or for the int32 maximum "must be a
// non-negative integer".
[[nodiscard]] std::expected<std::int32_t, std::string> ParseVoiceValue(std::string_view text,
                                                                       std::int32_t max);

}  // namespace speakd
