// Synthesises a text into an MP3 file through the cloud speech service.
//
//   SPEAKD_API_KEY=... SPEAKD_SECRET_KEY=... speechsdk-tts out.mp3 "text to speak"
//
// The base addresses and CA bundle come from SPEAKD_TOKEN_BASE_URL, SPEAKD_TTS_BASE_URL and
// SPEAKD_CA_FILE when they are set.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "speechsdk/settings.h"
#include "speechsdk/voice/client.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: " << argv[0] << " OUTPUT.mp3 TEXT...\n"
              << "  credentials from SPEAKD_API_KEY and SPEAKD_SECRET_KEY\n";
    return 2;
  }
  speechsdk::Settings settings;
  if (auto v = Env("SPEAKD_TOKEN_BASE_URL"); !v.empty()) settings.TokenBaseURL = v;
  if (auto v = Env("SPEAKD_TTS_BASE_URL"); !v.empty()) settings.TTSBaseURL = v;
  if (auto v = Env("SPEAKD_ASR_BASE_URL"); !v.empty()) settings.ASRBaseURL = v;
  settings.CAFile = Env("SPEAKD_CA_FILE");
  if (auto ok = speechsdk::Configure(settings); !ok) {
    std::cerr << argv[0] << ": " << ok.error().Text() << "\n";
    return 1;
  }

  std::string text = argv[2];
  for (int i = 3; i < argc; ++i) text += std::string(" ") + argv[i];
  auto voice = speechsdk::voice::NewVoiceClient(Env("SPEAKD_API_KEY"), Env("SPEAKD_SECRET_KEY"));
  const auto audio = voice.TextToSpeech(text);
  if (!audio) {
    std::cerr << argv[0] << ": " << audio.error().Text() << "\n";
    return 1;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(audio->data(), static_cast<std::streamsize>(audio->size()));
  out.close();
  if (!out) {
    std::cerr << argv[0] << ": cannot write " << argv[1] << "\n";
    return 1;
  }
  std::cout << "wrote " << audio->size() << " bytes to " << argv[1] << "\n";
  return 0;
}
