// Synthesises a text into an MP3 file through the cloud speech service.
//
//   SPEAKD_API_KEY=... SPEAKD_SECRET_KEY=... speechsdk-tts out.mp3 "text to speak"
//
// The words after the file name are joined with single spaces into the text. The file is written
// only once the audio has arrived, so a failure leaves no file behind.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "cloud_env.h"
#include "speechsdk/protocol.h"

int main(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "speechsdk-tts";
  const bool help =
      argc > 1 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0);
  if (argc < 3 || help || argv[1][0] == '\0') {
    std::cerr << "usage: " << program << " OUTPUT.mp3 TEXT...\n"
              << "  synthesises TEXT (under " << speechsdk::protocol::kMaxTextBytes
              << " bytes of UTF-8) into the MP3 file OUTPUT.mp3\n"
              << examples::kEnvironmentHelp;
    return 2;
  }
  if (!examples::ConfigureFromEnvironment(program)) return 1;

  std::string text = argv[2];
  for (int i = 3; i < argc; ++i) text += std::string(" ") + argv[i];
  auto voice = examples::VoiceClientFromEnvironment();
  const auto audio = voice.TextToSpeech(text);
  if (!audio) {
    std::cerr << program << ": " << audio.error().Text() << "\n";
    return 1;
  }
  errno = 0;
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(audio->data(), static_cast<std::streamsize>(audio->size()));
  out.close();
  if (!out) {
    std::cerr << program << ": cannot write " << argv[1]
              << (errno != 0 ? std::string(": ") + std::strerror(errno) : "") << "\n";
    return 1;
  }
  std::cout << "wrote " << audio->size() << " bytes to " << argv[1] << "\n";
  return 0;
}
