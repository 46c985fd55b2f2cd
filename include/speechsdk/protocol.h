// The fixed facts of the cloud speech service's protocol that more than one place must agree on:
// the paths of its three operations and the limits it sets. The client library, the stand-ins
// and the tests all read them from here.
#pragma once

#include <cstddef>
#include <string_view>

namespace speechsdk::protocol {

// Paths below the configured base addresses.
inline constexpr std::string_view kTokenPath = "/oauth/2.0/token";
inline constexpr std::string_view kSynthesisPath = "/text2audio";
inline constexpr std::string_view kRecognitionPath = "/server_api";

// A text to synthesise is refused when it has this many bytes or more: the longest accepted
// text is kMaxTextBytes - 1 bytes.
inline constexpr std::size_t kMaxTextBytes = 1024;

// The most audio one recognition request may carry: exactly this many bytes still pass.
inline constexpr std::size_t kMaxAudioBytes = 10 * 1024 * 1024;

// How many redirects one exchange follows; the next one fails it.
inline constexpr int kMaxRedirects = 10;

}  // namespace speechsdk::protocol
