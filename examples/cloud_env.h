// What both example programs share: the voice client and the cloud settings, read from the
// environment variables that the speakd service reads too.
#pragma once

#include <cstdlib>
#include <iostream>
#include <string>

#include "speechsdk/settings.h"
#include "speechsdk/voice/client.h"

namespace examples {

inline constexpr const char* kEnvironmentHelp =
    "  credentials from SPEAKD_API_KEY and SPEAKD_SECRET_KEY; SPEAKD_TOKEN_BASE_URL,\n"
    "  SPEAKD_TTS_BASE_URL, SPEAKD_ASR_BASE_URL and SPEAKD_CA_FILE, when set, replace the\n"
    "  cloud service's addresses and the trusted certificates\n";

inline std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// Applies the base addresses and CA bundle from the environment; false, after a line on standard
// error, when one of them is refused.
inline bool ConfigureFromEnvironment(const char* program) {
  speechsdk::Settings settings;
  if (auto v = Env("SPEAKD_TOKEN_BASE_URL"); !v.empty()) settings.TokenBaseURL = v;
  if (auto v = Env("SPEAKD_TTS_BASE_URL"); !v.empty()) settings.TTSBaseURL = v;
  if (auto v = Env("SPEAKD_ASR_BASE_URL"); !v.empty()) settings.ASRBaseURL = v;
  settings.CAFile = Env("SPEAKD_CA_FILE");
  if (auto ok = speechsdk::Configure(settings); !ok) {
    std::cerr << program << ": " << ok.error().Text() << "\n";
    return false;
  }
  return true;
}

inline speechsdk::voice::VoiceClient VoiceClientFromEnvironment() {
  return speechsdk::voice::NewVoiceClient(Env("SPEAKD_API_KEY"), Env("SPEAKD_SECRET_KEY"));
}

}  // namespace examples
