// The JSON decoders of the cloud's answers: the token grant with its lifetime, and the
// recognition answer. Any bytes give a record or an error, never a crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "speechsdk/client.h"
#include "speechsdk/voice/asr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (const auto grant = speechsdk::DecodeAuthResponse(body)) {
    if (grant->ExpiresIn && !(*grant->ExpiresIn > 0)) std::abort();
    const auto lifetime = speechsdk::LifetimeOf(*grant);
    if (lifetime <= decltype(lifetime)::zero() || lifetime > speechsdk::kMaxTokenLifetime) {
      std::abort();
    }
  } else if (grant.error().Text().empty()) {
    std::abort();
  }
  const auto recognised = speechsdk::voice::DecodeASRResponse(body);
  if (!recognised && recognised.error().Text().empty()) std::abort();
  return 0;
}
