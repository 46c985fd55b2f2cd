// The parameters of a speech synthesis request.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "speechsdk/error.h"

namespace speechsdk::voice {

// The synthesis request's fields, sent as form keys tex, tok, cuid, ctp, lan, spd, pit, vol, per.
struct TTSParams {
  std::string Text;
  std::string Token;
  std::string Cuid;
  std::int32_t ClientType = 1;
  std::string Language = "zh";
  std::int32_t Speed = 5;
  std::int32_t Pitch = 5;
  std::int32_t Volume = 5;
  std::int32_t Person = 0;
};

// An option: edits the request's parameters in place, after the defaults are set. Options apply in
// the order given and may change any field, the text and the token included.
using TTSParam = std::function<void(TTSParams&)>;

// Returned, before any network traffic, for a text of protocol::kMaxTextBytes (1024) bytes or
// more. Compare by identity: `result.error() == ErrTextTooLong`.
extern const Error ErrTextTooLong;

// Returned, with the text "empty audio", for an "audio/mp3" answer whose body is empty: nothing
// to play, so no audio. Compare by identity, as ErrTextTooLong.
extern const Error ErrEmptyAudio;

}  // namespace speechsdk::voice
