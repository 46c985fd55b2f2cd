// Links the installed library and makes one call that goes through its HTTP stack: with the token
// endpoint on a closed loopback port, synthesis must fail with an error text.
#include <iostream>

#include "speechsdk/settings.h"
#include "speechsdk/voice/client.h"

int main() {
  speechsdk::Settings settings;
  settings.TokenBaseURL = "https://127.0.0.1:1";
  settings.TTSBaseURL = "https://127.0.0.1:1";
  if (auto ok = speechsdk::Configure(settings); !ok) {
    std::cerr << "configure: " << ok.error().Text() << "\n";
    return 1;
  }
  auto voice = speechsdk::voice::NewVoiceClient("key", "secret");
  auto audio = voice.TextToSpeech("hello", {});
  if (audio.has_value()) {
    std::cerr << "synthesis succeeded against a closed port\n";
    return 1;
  }
  std::cout << "speechsdk consumer: " << audio.error().Text() << "\n";
  return 0;
}
