// The voice client: speech synthesis and recognition on a shared speechsdk::Client.
//
// A VoiceClient has no lock of its own; use it from one thread at a time (the Client it shares
// holds the token without synchronisation).
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "speechsdk/client.h"
#include "speechsdk/error.h"
#include "speechsdk/voice/asr.h"
#include "speechsdk/voice/tts.h"

namespace speechsdk::voice {

class VoiceClient {
 public:
  explicit VoiceClient(std::shared_ptr<Client> client) : client_(std::move(client)) {}

  // The MP3 audio of text, as raw bytes. Fetches the access token first when none is held.
  // Errors: ErrTextTooLong (nothing sent); the token step's errors; the transport's, unchanged;
  // "No Content-Type Set." when the answer has no content type; "调用服务失败：" followed by the
  // answer body when its content type is anything but exactly "audio/mp3"; ErrEmptyAudio ("empty
  // audio") when it is "audio/mp3" with an empty body.
  [[nodiscard]] Result<std::string> TextToSpeech(std::string_view text,
                                                 const std::vector<TTSParam>& options = {});

  // The texts recognised in the audio read from `audio` to its end (raw bytes in the format the
  // options name; by default 8 kHz mono 16-bit PCM). Fetches the access token first when none is
  // held. The audio is read whole before anything is sent.
  // Errors: "文件大小不能超过10M" for more than protocol::kMaxAudioBytes (10 MiB) (nothing sent, no
  // token fetched); a read failure of the stream (badbit, or a stream that has failed before any
  // reading); the token step's errors; the transport's, unchanged; the answer decoder's (see
  // DecodeASRResponse); "调用服务失败：" followed by the answer's err_msg when its err_no is not 0.
  [[nodiscard]] Result<std::vector<std::string>> SpeechToText(
      std::istream& audio, const std::vector<ASRParam>& options = {});

  [[nodiscard]] Status Auth() { return client_->Auth(); }
  void SetAuther(std::shared_ptr<Authorizer> authorizer) {
    client_->SetAuther(std::move(authorizer));
  }

  const std::shared_ptr<Client>& client() const { return client_; }

 private:
  std::shared_ptr<Client> client_;
};

// A voice client around NewClient(api_key, secret_key). No network traffic.
VoiceClient NewVoiceClient(std::string api_key, std::string secret_key);

}  // namespace speechsdk::voice
