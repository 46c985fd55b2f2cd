#include "speechsdk/voice/asr.h"

#include <openssl/evp.h>

#include <cstring>
#include <istream>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "cuid.h"
#include "http.h"
#include "json_decode.h"
#include "json_writer.h"
#include "speechsdk/protocol.h"
#include "speechsdk/settings.h"
#include "speechsdk/voice/client.h"

namespace speechsdk::voice {
namespace {

using protocol::kMaxAudioBytes;
// Whole groups of three bytes encode without padding, so chunks join into one Base64 text.
constexpr std::size_t kChunkBytes = 3 * 16384;

struct EncodedAudio {
  std::uint64_t bytes = 0;  // every byte read, also past the limit
  std::string base64;       // empty once the audio is known to be too long
};

std::size_t Base64Size(std::uint64_t bytes) {
  return static_cast<std::size_t>((bytes + 2) / 3 * 4);
}

void AppendBase64(std::string& out, const unsigned char* data, std::size_t n) {
  if (n == 0) return;
  const std::size_t at = out.size();
  out.resize(at + Base64Size(n));
  // Writes its terminating NUL onto the string's own terminator.
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at), data, static_cast<int>(n));
}

// The bytes left in a stream that can seek, or nullopt for one that cannot (a pipe, a socket).
std::optional<std::uint64_t> RemainingBytes(std::istream& in) {
  std::streambuf* buf = in.rdbuf();
  if (buf == nullptr || !in.good()) return std::nullopt;
  const std::streampos bad(std::streamoff(-1));
  const std::streampos here = buf->pubseekoff(0, std::ios::cur, std::ios::in);
  if (here == bad) return std::nullopt;
  const std::streampos end = buf->pubseekoff(0, std::ios::end, std::ios::in);
  if (buf->pubseekpos(here, std::ios::in) == bad) {
    in.setstate(std::ios::badbit);  // lost its place: reading on would skip audio
    return std::nullopt;
  }
  if (end == bad || end < here) return std::nullopt;
  return static_cast<std::uint64_t>(std::streamoff(end - here));
}

// Reads the stream to its end and encodes the audio into Base64 as it goes, so the raw audio is
// never held whole. Past the size limit the bytes are only counted: the caller refuses the audio,
// and its encoding is dropped at once.
[[nodiscard]] Result<EncodedAudio> ReadAndEncode(std::istream& in) {
  const Error unreadable("cannot read the audio source");
  if (in.bad() || (in.fail() && !in.eof())) return std::unexpected(unreadable);
  EncodedAudio audio;
  std::vector<unsigned char> chunk(kChunkBytes);
  try {
    // A length known in advance gives the Base64 text its exact size at once.
    if (const auto left = RemainingBytes(in); left && *left <= kMaxAudioBytes) {
      audio.base64.reserve(Base64Size(*left));
    }
    std::size_t carry = 0;  // bytes of an incomplete group kept for the next chunk
    for (bool end = in.eof(); !end;) {
      std::size_t got = 0;
      try {
        in.read(reinterpret_cast<char*>(chunk.data() + carry),
                static_cast<std::streamsize>(chunk.size() - carry));
        got = static_cast<std::size_t>(in.gcount());
      } catch (const std::ios_base::failure&) {
        // The end of the stream throws when the caller asked for exceptions on failbit.
        got = static_cast<std::size_t>(in.gcount());
        if (in.bad()) throw;
      }
      if (in.bad()) return std::unexpected(unreadable);
      end = !in.good();  // read stops short only at the end of the stream
      audio.bytes += got;
      const std::size_t n = carry + got;
      const std::size_t whole = end ? n : n - n % 3;
      if (audio.bytes <= kMaxAudioBytes) {
        AppendBase64(audio.base64, chunk.data(), whole);
      } else if (!audio.base64.empty()) {
        std::string().swap(audio.base64);
      }
      carry = n - whole;
      std::memmove(chunk.data(), chunk.data() + whole, carry);
    }
  } catch (const std::exception& e) {
    return std::unexpected(Error(unreadable.Text() + ": " + e.what()));
  }
  return audio;
}

// The request body: the record's keys in their fixed order.
std::string BodyOf(const ASRParams& p) {
  const internal::JSONField fields[] = {
      {"format", p.Format}, {"rate", p.Rate},    {"channel", p.Channel}, {"cuid", p.Cuid},
      {"token", p.Token},   {"lan", p.Language}, {"speech", p.Speech},   {"len", p.Length},
  };
  return internal::WriteJSONObject(fields);
}

}  // namespace

Result<ASRResponse> DecodeASRResponse(std::string_view body) {
  using internal::Json;
  using speakd::util::EqualsIgnoreCase;
  static constexpr std::pair<std::string_view, std::string ASRResponse::*> kTexts[] = {
      {"corpus_no", &ASRResponse::CorpusNo},
      {"err_msg", &ASRResponse::ErrMsg},
      {"sn", &ASRResponse::SN},
  };
  const auto wrong_type = [](const Json& value, std::string_view key, std::string_view type) {
    return std::unexpected(internal::WrongType(value, "ASRResponse", key, type));
  };
  return internal::DecodeObject<ASRResponse>(
      body, "ASRResponse",
      [](std::string_view key) {
        return EqualsIgnoreCase(key, "err_no") || EqualsIgnoreCase(key, "result") ||
               internal::NamesTextField<ASRResponse>(kTexts, key);
      },
      [&wrong_type](ASRResponse& r, std::string_view key, const Json& value) -> Status {
        if (EqualsIgnoreCase(key, "err_no")) {
          const bool fits =
              value.is_number_integer() &&
              (value.is_number_unsigned() ? value.get<std::uint64_t>() <= INT32_MAX
                                          : value.get<std::int64_t>() >= INT32_MIN &&
                                                value.get<std::int64_t>() <= INT32_MAX);
          if (!fits) return wrong_type(value, "err_no", "int32");
          r.ErrNo = static_cast<std::int32_t>(value.get<std::int64_t>());
          return {};
        }
        if (EqualsIgnoreCase(key, "result")) {
          if (!value.is_array()) return wrong_type(value, "result", "list of texts");
          r.Result.clear();
          for (const Json& text : value) {
            if (!text.is_string() && !text.is_null()) {
              return wrong_type(text, "result", "list of texts");
            }
            r.Result.push_back(text.is_string() ? text.get<std::string>() : std::string());
          }
          return {};
        }
        return internal::DecodeTextField<ASRResponse>(r, kTexts, "ASRResponse", key, value);
      });
}

Result<std::vector<std::string>> VoiceClient::SpeechToText(std::istream& audio,
                                                           const std::vector<ASRParam>& options) {
  auto encoded = ReadAndEncode(audio);
  if (!encoded) return std::unexpected(encoded.error());
  if (encoded->bytes > kMaxAudioBytes) return std::unexpected(Error("文件大小不能超过10M"));
  if (auto authorised = client_->Auth(); !authorised) return std::unexpected(authorised.error());

  ASRParams params;
  params.Cuid = deviceCuid();
  params.Token = client_->AccessToken;
  params.Speech = std::move(encoded->base64);
  params.Length = static_cast<std::int32_t>(encoded->bytes);  // at most kMaxAudioBytes
  for (const ASRParam& option : options) {
    if (option) option(params);
  }

  // At the peak the Base64 text and the body that repeats it are held, nothing more.
  const std::string body = BodyOf(params);
  std::string().swap(params.Speech);
  const std::string url =
      internal::Endpoint(CurrentSettings().ASRBaseURL, protocol::kRecognitionPath);
  auto response = internal::Post(url, "application/json", body);
  if (!response) return std::unexpected(response.error());
  if (!response->body) return std::unexpected(response->body.error());

  // The answer says success or failure in err_no alone, whatever the HTTP status.
  auto answer = DecodeASRResponse(*response->body);
  if (!answer) return std::unexpected(answer.error());
  if (answer->ErrNo != 0) return std::unexpected(Error("调用服务失败：" + answer->ErrMsg));
  return std::move(answer->Result);
}

}  // namespace speechsdk::voice
