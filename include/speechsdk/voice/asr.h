// The parameters and the answer of a speech recognition request.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "speechsdk/error.h"

namespace speechsdk::voice {

// The recognition request, sent as one JSON object with the keys format, rate, channel, cuid,
// token, lan, speech and len, in this order.
struct ASRParams {
  std::string Format = "pcm";  // the audio's format
  std::int32_t Rate = 8000;    // samples per second
  std::int32_t Channel = 1;
  std::string Cuid;             // the device identifier
  std::string Token;            // the access token
  std::string Language = "zh";  // lan
  std::string Speech;           // the audio in standard, padded Base64
  std::int32_t Length = 0;      // len: the audio's length in bytes, before encoding
};

// An option: edits the request's parameters in place, after the defaults, the token, the device
// identifier, the audio and its length are set. Options apply in the order given and may change
// any field; replacing Speech leaves Length as it is.
using ASRParam = std::function<void(ASRParams&)>;

// The recognition endpoint's answer (keys corpus_no, err_msg, err_no, result, sn).
struct ASRResponse {
  std::string CorpusNo;
  std::string ErrMsg;
  std::int32_t ErrNo = 0;           // 0: success
  std::vector<std::string> Result;  // the recognised texts
  std::string SN;
};

// Decodes a recognition answer. Keys match without regard to letter case, unknown keys are
// ignored and a JSON null leaves its field empty. Anything else of the wrong type fails: a
// non-text under a text key, err_no that is not an integer within 32 bits, result that is not a
// list of texts.
[[nodiscard]] Result<ASRResponse> DecodeASRResponse(std::string_view body);

}  // namespace speechsdk::voice
