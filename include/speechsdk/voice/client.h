// The voice client: speech synthesis on a shared speechsdk::Client.
//
// A VoiceClient has no lock of its own; use it from one thread at a time (the Client it shares holds
// the token without synchronisation).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "speechsdk/client.h"
#include "speechsdk/error.h"
#include "speechsdk/voice/tts.h"

namespace speechsdk::voice {

class VoiceClient {
 public:
  explicit VoiceClient(std::shared_ptr<Client> client) : client_(std::move(client)) {}

  // The MP3 audio of text, as raw bytes. Fetches the access token first when none is held.
  // Errors: ErrTextTooLong (nothing sent); the token step's errors; the transport's, unchanged;
  // "No Content-Type Set." when the answer has no content type; "调用服务失败：" followed by the
  // answer body when its content type is anything but exactly "audio/mp3".
  Result<std::string> TextToSpeech(std::string_view text, const std::vector<TTSParam>& options = {});

  Status Auth() { return client_->Auth(); }
  void SetAuther(std::shared_ptr<Authorizer> authorizer) { client_->SetAuther(std::move(authorizer)); }

  const std::shared_ptr<Client>& client() const { return client_; }

 private:
  std::shared_ptr<Client> client_;
};

// A voice client around NewClient(api_key, secret_key). No network traffic.
VoiceClient NewVoiceClient(std::string api_key, std::string secret_key);

}  // namespace speechsdk::voice
