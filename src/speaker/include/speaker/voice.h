// The voice the Speaker takes: speaker, speed, pitch and volume as plain numbers, and the
// synthesis fields they make with a text.
#pragma once

#include <cstdint>
#include <string>

#include "speechsdk/voice/tts.h"

namespace speakd {

// The client library's default of a voice field: what a synthesis without options sends.
inline std::int32_t LibraryDefault(std::int32_t speechsdk::voice::TTSParams::*field) {
  static const speechsdk::voice::TTSParams defaults;
  return defaults.*field;
}

// The voice of one synthesis, every field resolved. A default-made one is the client library's
// own voice.
struct SpeakerVoice {
  std::int32_t person = LibraryDefault(&speechsdk::voice::TTSParams::Person);  // per
  std::int32_t speed = LibraryDefault(&speechsdk::voice::TTSParams::Speed);    // spd
  std::int32_t pitch = LibraryDefault(&speechsdk::voice::TTSParams::Pitch);    // pit
  std::int32_t volume = LibraryDefault(&speechsdk::voice::TTSParams::Volume);  // vol

  bool operator==(const SpeakerVoice&) const = default;
};

// The synthesis fields of text in voice: what the request sends (but the token and the device
// id) and what the phrase cache keys by.
speechsdk::voice::TTSParams SynthesisFields(const std::string& text, const SpeakerVoice& voice);

}  // namespace speakd
