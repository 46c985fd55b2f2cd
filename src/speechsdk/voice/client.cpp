/*
 * Hands both keys to NewClient and wraps the result for voice calls.
 */
#include "speechsdk/voice/client.h"

namespace speechsdk::voice {

VoiceClient NewVoiceClient(std::string api_key, std::string secret_key) {
  return VoiceClient(NewClient(std::move(api_key), std::move(secret_key)));
}

}  // namespace speechsdk::voice
