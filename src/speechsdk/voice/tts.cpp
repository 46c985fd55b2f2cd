#include "speechsdk/voice/tts.h"

#include <map>
#include <string>

#include "cuid.h"
#include "form.h"
#include "http.h"
#include "speechsdk/protocol.h"
#include "speechsdk/settings.h"
#include "speechsdk/voice/client.h"
#include "util/utf8.h"

namespace speechsdk::voice {
namespace {

// Every field is always sent; texts that are not valid UTF-8 have each bad byte replaced by U+FFFD.
std::map<std::string, internal::FormValue> FormOf(const TTSParams& p) {
  using speakd::utf8::Sanitize;
  const auto number = [](std::int32_t v) { return internal::FormValue(static_cast<double>(v)); };
  return {
      {"tex", Sanitize(p.Text)},     {"tok", Sanitize(p.Token)},    {"cuid", Sanitize(p.Cuid)},
      {"ctp", number(p.ClientType)}, {"lan", Sanitize(p.Language)}, {"spd", number(p.Speed)},
      {"pit", number(p.Pitch)},      {"vol", number(p.Volume)},     {"per", number(p.Person)},
  };
}

}  // namespace

const Error ErrTextTooLong("The input string is too long");
const Error ErrEmptyAudio("empty audio");

Result<std::string> VoiceClient::TextToSpeech(std::string_view text,
                                              const std::vector<TTSParam>& options) {
  if (text.size() >= protocol::kMaxTextBytes) return std::unexpected(ErrTextTooLong);
  if (auto authorised = client_->Auth(); !authorised) return std::unexpected(authorised.error());

  TTSParams params;
  params.Text = std::string(text);
  params.Token = client_->AccessToken;
  params.Cuid = deviceCuid();
  for (const TTSParam& option : options) {
    if (option) option(params);
  }

  const std::string url =
      internal::Endpoint(CurrentSettings().TTSBaseURL, protocol::kSynthesisPath);
  // The service marks audio by its content type alone, whatever the HTTP status. An answer without
  // one is refused on its headers: its body is not waited for.
  const auto typed = [](const internal::Response& r) {
    return r.Header("Content-Type") != nullptr;
  };
  auto response =
      internal::Post(url, internal::kFormContentType, internal::EncodeForm(FormOf(params)), typed);
  if (!response) return std::unexpected(response.error());

  const std::string* content_type = response->Header("Content-Type");
  if (content_type == nullptr) return std::unexpected(Error("No Content-Type Set."));
  if (!response->body) return std::unexpected(response->body.error());
  if (*content_type == "audio/mp3") {
    // An audio answer without a byte of audio would play as silence and pass for a success.
    if (response->body->empty()) return std::unexpected(ErrEmptyAudio);
    return std::move(*response->body);
  }
  return std::unexpected(Error("调用服务失败：" + *response->body));
}

}  // namespace speechsdk::voice
