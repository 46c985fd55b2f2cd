// The cloud's whole answer to a synthesis request, as bytes on the connection: libcurl reads the
// header block, chunking, gzip and the body cap, and the synthesis call applies its Content-Type
// rule. The connection is the library's test seam, an AF_UNIX socket; no network.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "http.h"
#include "seam_peer.h"
#include "speechsdk/client.h"
#include "speechsdk/settings.h"
#include "speechsdk/voice/client.h"

namespace {

// Keeps a token held without asking the token endpoint.
struct FixedToken final : speechsdk::Authorizer {
  speechsdk::Status Authorize(speechsdk::Client& client) override {
    client.AccessToken = "token";
    return {};
  }
};

speechsdk::internal::SeamPeer& Peer() {
  static speechsdk::internal::SeamPeer* const peer = [] {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
      unsetenv(name);
    }
    speechsdk::Settings s;
    s.TTSBaseURL = "http://speech.invalid";
    s.ExchangeTimeout = std::chrono::seconds(5);
    if (!speechsdk::Configure(s)) std::abort();
    return new speechsdk::internal::SeamPeer;
  }();
  return *peer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& peer = Peer();
  peer.Answer(std::string(reinterpret_cast<const char*>(data), size));
  auto voice = speechsdk::voice::NewVoiceClient("id", "secret");
  voice.SetAuther(std::make_shared<FixedToken>());
  const auto audio = voice.TextToSpeech("text");
  (void)peer.Finish();
  // Audio comes only from a whole answer within the cap; an error always says why.
  if (!audio && audio.error().Text().empty()) std::abort();
  if (audio && audio->size() > speechsdk::internal::kMaxBodyBytes) std::abort();
  return 0;
}
