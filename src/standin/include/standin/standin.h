// The local stand-in for the cloud speech service: its three operations, answered the way the
// speech client expects, for one configured API key and secret key.
//
//   POST /oauth/2.0/token  form grant_type=client_credentials, client_id, client_secret
//     -> {"access_token":...,"expires_in":2592000,"scope":...}, a fresh random token, for the
//        configured pair only; otherwise {"error":"invalid_client","error_description":"unknown
//        client id"} (or "unsupported_grant_type" for another grant type).
//   POST /text2audio       form tex, tok, cuid, ctp, lan, spd, pit, vol, per
//     -> audio/mp3 of the text, or application/json {"err_no":N,"err_msg":...,"sn":...,"idx":1}:
//        502 for a token it did not grant, 501 for a bad ctp, lan, spd, pit or vol, 513 for an
//        empty text, one of 1024 bytes or more or one that is not UTF-8, 503 when synthesis fails.
//   POST /server_api       JSON format, rate, channel, cuid, token, lan, speech, len
//     -> {"corpus_no":...,"err_msg":"success.","err_no":0,"result":[TEXT],"sn":...} with the text
//        the recognizer heard, or {"err_no":N,"err_msg":...,"sn":...}: 3300 for bad parameters
//        (audio it cannot decode included), 3301 "speech quality error." when nothing was
//        recognised, 3302 for a token it did not grant, 3303 when the recognizer fails, 3314 for a
//        len of 4 or less. The speech is decoded from pcm (16-bit little-endian mono at `rate`,
//        8000 or 16000) or wav (a RIFF/WAVE file of 16-bit mono PCM at 8000 or 16000 Hz, which
//        its header says); 8000 Hz audio is brought to 16000 Hz by linear interpolation. amr and
//        m4a are valid names but are not decoded. `lan` is not looked at: see Recognizer.
// Anything else gets 404 text/plain, and 500 text/plain comes only when the random source fails.
// Every answer is made at once (synthesis and recognition aside); no input makes it throw.
//
// Handle() is safe to call from several threads at once: the granted tokens are behind a lock, and
// the synthesizer and recognizer are called without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "cloudsim/server.h"

namespace speakd::standin {

struct Credentials {
  std::string api_key;
  std::string secret_key;
};

// The synthesis settings of one request, each 0 to 15 (5 is the service's default).
struct Voice {
  int speed = 5;
  int pitch = 5;
  int volume = 5;
};

// Turns a non-empty, valid UTF-8 text into MP3 audio, or says why it could not.
using Synthesizer =
    std::function<std::expected<std::string, std::string>(std::string_view text, Voice voice)>;

// Recognises the speech in 16 kHz mono samples: the text heard, an empty text when nothing was
// recognised, or why it could not. It knows one language, English, whatever a request's `lan`
// says.
using Recognizer =
    std::function<std::expected<std::string, std::string>(std::span<const std::int16_t> samples)>;

class CloudStandIn {
 public:
  // At most this many tokens are remembered; granting one more forgets the oldest.
  static constexpr std::size_t kMaxTokens = 4096;

  CloudStandIn(Credentials credentials, Synthesizer synthesize, Recognizer recognize);

  cloudsim::Answer Handle(const cloudsim::Request& request);

 private:
  cloudsim::Answer Token(const cloudsim::Request& request);
  cloudsim::Answer Synthesis(const cloudsim::Request& request);
  cloudsim::Answer Recognition(const cloudsim::Request& request);
  bool Granted(std::string_view token) const;

  const Credentials credentials_;
  const Synthesizer synthesize_;
  const Recognizer recognize_;

  mutable std::mutex mu_;  // guards tokens_ and order_
  std::set<std::string, std::less<>> tokens_;
  std::deque<std::string> order_;  // tokens_ in the order granted, oldest first
};

// Whether text holds a CJK ideograph (then the Mandarin voice reads it).
bool HasChineseCharacters(std::string_view text);

// The bytes of a standard Base64 text (RFC 4648 alphabet, padded with "=", nothing else in it),
// or nullopt when it is not one.
std::optional<std::string> Base64Decode(std::string_view text);

// What the log line of an answer to `request` adds after its size: for recognition, that the
// recognizer is English (whatever the request asked for); "" for the other operations.
std::string_view LogNote(const cloudsim::Request& request);

}  // namespace speakd::standin
