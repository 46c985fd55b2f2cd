#include "standin/standin.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <spanstream>
#include <utility>
#include <vector>

#include "cloudsim/form.h"
#include "speechsdk/protocol.h"
#include "util/hex.h"
#include "util/utf8.h"
#include "wav/wav.h"

namespace speakd::standin {
namespace {

using Json = nlohmann::ordered_json;

using speechsdk::protocol::kMaxTextBytes;
// Deeper JSON than any recognition request is refused before it is parsed.
constexpr int kMaxJsonDepth = 8;

// `bytes` bytes of the cryptographic random source, in lower-case hexadecimal.
std::expected<std::string, std::string> RandomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  // RAND_bytes reports success with 1 alone; after anything else the buffer must not be used. The
  // text is twice as long as `bytes`: 32 bytes give 64 digits.
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    return std::unexpected(std::string("no random bytes"));
  }
  return util::HexEncode(raw);
}

// The answer when the random source fails: no token can be granted, no answer numbered.
cloudsim::Answer RandomFailure(const std::string& why) {
  return cloudsim::Answer{.status = 500, .content_type = "text/plain", .body = why + "\n"};
}

// Compact, on one line. Messages may contain text from outside programs, and dump would throw on
// invalid UTF-8; `replace` writes U+FFFD instead.
std::string Dump(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

cloudsim::Answer JsonAnswer(int status, const Json& json) {
  return cloudsim::Answer{.status = status, .content_type = "application/json", .body = Dump(json)};
}

cloudsim::Answer TokenRefusal(int status, std::string_view error, std::string_view description) {
  return JsonAnswer(status, Json{{"error", error}, {"error_description", description}});
}

// The keys come out in the order written here because Json is the ordered variant; the tests
// compare the raw text, so the order matters.
cloudsim::Answer SynthesisRefusal(int err_no, std::string_view message) {
  const auto sn = RandomHex(16);
  if (!sn) return RandomFailure(sn.error());
  return JsonAnswer(200, Json{{"err_no", err_no}, {"err_msg", message}, {"sn", *sn}, {"idx", 1}});
}

// Like SynthesisRefusal but without idx, which recognition answers do not carry.
cloudsim::Answer RecognitionRefusal(int err_no, std::string_view message) {
  const auto sn = RandomHex(16);
  if (!sn) return RandomFailure(sn.error());
  return JsonAnswer(200, Json{{"err_no", err_no}, {"err_msg", message}, {"sn", *sn}});
}

// Compares secrets in time that does not depend on where they differ.
bool SameSecret(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both sides, so the sizes must be known to be equal
  // first.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    const utf8::Rune r = utf8::Decode(s);
    if (!r.valid) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

// A form integer from 0 to 15 written in plain digits; an absent one is the default 5.
std::optional<int> Level(const cloudsim::FormPairs& form, std::string_view name) {
  const auto text = cloudsim::FormValue(form, name);
  // Absent and empty differ: no field means 5, but "spd=" has no digits for from_chars and is
  // refused.
  if (!text) return 5;
  int value = -1;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // from_chars stops at the first character it cannot use, so "5.0" yields 5 with `end` at the dot
  // and is refused. "-0" would parse as 0 and pass the range check, hence the test for the sign.
  // Overflow is reported in `ec`. Leading zeros are accepted: "007" is 7.
  if (ec != std::errc() || end != text->data() + text->size() || text->starts_with('-') ||
      value < 0 || value > 15) {
    return std::nullopt;
  }
  return value;
}

// Whether no array or object in `json` nests deeper than `max_depth`; strings are skipped.
bool NestingWithin(std::string_view json, int max_depth) {
  // Counts brackets without matching their kinds, since syntax is left to the parser. With a limit
  // of 8, the ninth unclosed bracket ends the scan.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string. A backslash at the very
        // end moves `i` past the size, which just ends the loop.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// A JSON integer that fits in 64 signed bits, or nullopt (a float, a text, out of range).
std::optional<std::int64_t> Integer(const Json& value) {
  // Tested first because is_number_integer is also true for unsigned values; reading
  // 18446744073709551615 as signed would wrap to -1.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {};
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// The decoded length of a standard Base64 text, or nullopt when it is not one.
std::optional<std::uint64_t> Base64DecodedLength(std::string_view text) {
  // Padded Base64 comes in groups of four characters. The empty text passes and has length 0.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // At most two '=' were set aside, so one anywhere else fails here: "A===" leaves "A=". This
  // check is also what refuses white space, which EVP_DecodeBlock would trim at the ends.
  for (const char c : text.substr(0, text.size() - padding)) {
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!alphabet) return std::nullopt;
  }
  // Three bytes for each group less the padding: "AAECAw==" gives 8 / 4 * 3 - 2 = 4.
  return static_cast<std::uint64_t>(text.size() / 4 * 3 - padding);
}

// 16-bit little-endian samples; an odd last byte, half a sample, is dropped.
std::vector<std::int16_t> Samples(std::string_view bytes) {
  std::vector<std::int16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Through unsigned char, because a negative char would sign-extend and overwrite the high byte
    // with ones.
    const auto low = static_cast<unsigned char>(bytes[2 * i]);
    const auto high = static_cast<unsigned char>(bytes[2 * i + 1]);
    // The bytes 9C FF combine to 0xFF9C, which is -100 as a signed sample.
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | high << 8));
  }
  return samples;
}

// 8 kHz samples at 16 kHz: each one followed by the mean of it and the next (the last is held).
std::vector<std::int16_t> Upsampled(std::span<const std::int16_t> in) {
  std::vector<std::int16_t> out;
  out.reserve(in.size() * 2);
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Kept as int so that the sum of two samples cannot overflow 16 bits. The division rounds
    // toward zero: 32767 and -32768 give -1 / 2 = 0. For the input 0, 100 the result is 0, 50,
    // 100, 100.
    const int next = i + 1 < in.size() ? in[i + 1] : in[i];
    out.push_back(in[i]);
    out.push_back(static_cast<std::int16_t>((in[i] + next) / 2));
  }
  return out;
}

// The 16 kHz samples of a request's speech, or why they cannot be had (a bad-parameters reason).
std::expected<std::vector<std::int16_t>, std::string> DecodeSpeech(std::string_view format,
                                                                   std::string_view bytes,
                                                                   std::int64_t rate) {
  if (format == "wav") {
    // Reads the header straight from `bytes` without a copy. The code below relies on
    // ReadWavHeader leaving the stream at the first byte of sample data.
    std::ispanstream in(std::span<const char>(bytes.data(), bytes.size()));
    const auto info = wav::ReadWavHeader(in);
    if (!info) return std::unexpected("wav speech: " + info.error());
    if (info->channels != 1) {
      return std::unexpected("wav speech: " + std::to_string(info->channels) +
                             " channels, only mono is decoded");
    }
    if (info->rate != 8000 && info->rate != 16000) {
      return std::unexpected("wav speech: " + std::to_string(info->rate) +
                             " Hz, only 8000 or 16000 Hz is decoded");
    }
    // tellg gives -1 if the stream has failed; converted to size_t that would be a huge offset.
    const std::streamoff at = in.tellg();
    if (at < 0) return std::unexpected(std::string("wav speech: cut short"));
    // The data chunk only; a file written as it was recorded may announce more than it holds,
    // and substr stops at the end.
    bytes = bytes.substr(std::min(static_cast<std::size_t>(at), bytes.size()), info->data_bytes);
    // The file's own rate replaces the request's: a body saying 16000 with an 8000 Hz file is
    // still upsampled.
    rate = info->rate;
  } else if (format != "pcm") {
    // The amr and m4a formats end up here: Recognition accepts them as names, but there is no
    // decoder for them.
    return std::unexpected(std::string(format) + " speech is not decoded here, only pcm and wav");
  }
  std::vector<std::int16_t> samples = Samples(bytes);
  // The rate is 8000 or 16000 by now, checked by Recognition for pcm and above for wav, so
  // anything but 8000 needs no conversion.
  return rate == 8000 ? Upsampled(samples) : samples;
}

}  // namespace

bool HasChineseCharacters(std::string_view text) { return utf8::HasHan(text); }

std::optional<std::string> Base64Decode(std::string_view text) {
  const auto size = Base64DecodedLength(text);
  if (!size) return std::nullopt;
  // EVP_DecodeBlock takes an int length: whole groups of four at a time.
  constexpr std::size_t kPiece = 1 << 20;
  // Sized for whole groups, because EVP_DecodeBlock writes three bytes per group even where there
  // is padding.
  std::string bytes(text.size() / 4 * 3, '\0');
  auto* out = reinterpret_cast<unsigned char*>(bytes.data());
  for (std::size_t at = 0; at < text.size(); at += kPiece) {
    // kPiece is a multiple of four and so is the whole length, so no group is split. A full piece
    // of 1048576 characters gives 786432 bytes.
    const std::size_t n = std::min(kPiece, text.size() - at);
    const int written = EVP_DecodeBlock(
        out, reinterpret_cast<const unsigned char*>(text.data() + at), static_cast<int>(n));
    if (written < 0) return std::nullopt;
    // Exact for every piece, since padding can occur only in the last group of the text.
    out += written;
  }
  bytes.resize(static_cast<std::size_t>(*size));  // the padding decoded as zero bytes
  return bytes;
}

// The query is ignored, as PathOf is applied first. The returned view points to a literal, so it
// outlives the request.
std::string_view LogNote(const cloudsim::Request& request) {
  return cloudsim::PathOf(request.target) == speechsdk::protocol::kRecognitionPath
             ? " (recognised as English)"
             : "";
}

// The handlers call both functions without holding mu_, so with Handle on several threads they may
// run at the same time and must allow for it.
CloudStandIn::CloudStandIn(Credentials credentials, Synthesizer synthesize, Recognizer recognize)
    : credentials_(std::move(credentials)),
      synthesize_(std::move(synthesize)),
      recognize_(std::move(recognize)) {}

// Methods are not checked here; each handler refuses a wrong one in its own error format.
cloudsim::Answer CloudStandIn::Handle(const cloudsim::Request& request) {
  const std::string_view path = cloudsim::PathOf(request.target);
  if (path == speechsdk::protocol::kTokenPath) return Token(request);
  if (path == speechsdk::protocol::kSynthesisPath) return Synthesis(request);
  if (path == speechsdk::protocol::kRecognitionPath) return Recognition(request);
  return cloudsim::Answer{.status = 404, .content_type = "text/plain", .body = "not found\n"};
}

// A missing token arrives as an empty text from Synthesis and is never found, since granted tokens
// have 64 digits.
bool CloudStandIn::Granted(std::string_view token) const {
  const std::lock_guard lock(mu_);
  return tokens_.find(token) != tokens_.end();
}

cloudsim::Answer CloudStandIn::Token(const cloudsim::Request& request) {
  const cloudsim::FormPairs form = cloudsim::ParseForm(request.body);
  // Checked before the key pair, so a request with the right pair but no grant type gets 400, not
  // 401.
  if (request.method != "POST" ||
      cloudsim::FormValue(form, "grant_type").value_or("") != "client_credentials") {
    return TokenRefusal(400, "unsupported_grant_type", "the grant type must be client_credentials");
  }
  // An absent field compares as empty. A wrong key and a wrong secret lead to the same answer.
  const bool known =
      SameSecret(cloudsim::FormValue(form, "client_id").value_or(""), credentials_.api_key) &&
      SameSecret(cloudsim::FormValue(form, "client_secret").value_or(""), credentials_.secret_key);
  if (!known) return TokenRefusal(401, "invalid_client", "unknown client id");

  // Made before the lock is taken, so other requests do not wait for the random source.
  auto token = RandomHex(32);
  if (!token) return RandomFailure(token.error());
  {
    const std::lock_guard lock(mu_);
    // The set answers lookups and the queue remembers age; both must change under the same lock to
    // hold the same tokens.
    tokens_.insert(*token);
    order_.push_back(*token);
    // Tokens are dropped by count, not by age: the grant after kMaxTokens pushes out the oldest.
    // The erase has to come before pop_front, which destroys the key it uses.
    if (order_.size() > kMaxTokens) {
      tokens_.erase(order_.front());
      order_.pop_front();
    }
  }
  return JsonAnswer(200, Json{{"access_token", std::move(*token)},
                              {"expires_in", 2592000},
                              {"scope", "audio_voice_assistant_get audio_tts_post"}});
}

cloudsim::Answer CloudStandIn::Synthesis(const cloudsim::Request& request) {
  if (request.method != "POST") return SynthesisRefusal(501, "bad parameter: use POST with a form");
  const cloudsim::FormPairs form = cloudsim::ParseForm(request.body);
  if (!Granted(cloudsim::FormValue(form, "tok").value_or(""))) {
    return SynthesisRefusal(502, "bad token: tok was not granted by this service");
  }
  // An absent field compares unequal to any text, so it is refused like a wrong one; the same
  // holds for lan.
  if (cloudsim::FormValue(form, "ctp") != "1") {
    return SynthesisRefusal(501, "bad parameter: ctp must be 1");
  }
  if (cloudsim::FormValue(form, "lan") != "zh") {
    return SynthesisRefusal(501, "bad parameter: lan must be zh");
  }
  Voice voice;
  // The pointers lead into `voice`, so the loop fills it in place. The first bad level in this
  // order is the one named.
  const std::pair<const char*, int*> levels[] = {
      {"spd", &voice.speed}, {"pit", &voice.pitch}, {"vol", &voice.volume}};
  for (const auto& [name, into] : levels) {
    const auto level = Level(form, name);
    if (!level) {
      return SynthesisRefusal(
          501, std::string("bad parameter: ") + name + " must be an integer from 0 to 15");
    }
    *into = *level;
  }
  const std::string text = cloudsim::FormValue(form, "tex").value_or("");
  if (text.empty()) return SynthesisRefusal(513, "text error: tex is empty");
  // Counted in bytes after form decoding, not in characters; the limit itself is already too long.
  if (text.size() >= kMaxTextBytes) {
    return SynthesisRefusal(
        513, "text error: tex is " + std::to_string(kMaxTextBytes) + " bytes or longer");
  }
  if (!ValidUTF8(text)) return SynthesisRefusal(513, "text error: tex is not valid UTF-8");

  auto audio = synthesize_(text, voice);
  if (!audio.has_value()) return SynthesisRefusal(503, "synthesis failed: " + audio.error());
  return cloudsim::Answer{.content_type = "audio/mp3", .body = std::move(*audio)};
}

cloudsim::Answer CloudStandIn::Recognition(const cloudsim::Request& request) {
  const auto bad = [](std::string_view why) {
    return RecognitionRefusal(3300, "bad parameters: " + std::string(why));
  };
  if (request.method != "POST") return bad("use POST with a JSON body");
  // Must come before the parse, so that a body of endless brackets is never built into a tree.
  if (!NestingWithin(request.body, kMaxJsonDepth)) return bad("the body nests too deeply");
  // With exceptions off, broken JSON or invalid UTF-8 gives a discarded value, which is no object
  // and so fails the next check.
  const Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object()) return bad("the body is not a JSON object");

  // Points into `body` without copying, and gives null both for a missing key and for a value of
  // another type.
  const auto text = [&body](const char* key) -> const std::string* {
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const auto integer = [&body](const char* key) -> std::optional<std::int64_t> {
    const auto it = body.find(key);
    return it != body.end() ? Integer(*it) : std::nullopt;
  };

  const std::string* token = text("token");
  if (token == nullptr || !Granted(*token)) {
    return RecognitionRefusal(3302, "bad token: token was not granted by this service");
  }
  const std::string* format = text("format");
  if (format == nullptr ||
      (*format != "pcm" && *format != "wav" && *format != "amr" && *format != "m4a")) {
    return bad("format must be pcm, wav, amr or m4a");
  }
  const auto rate = integer("rate");
  // An empty optional is unequal to both numbers, so a missing rate, 16000.0 and "16000" are all
  // refused here.
  if (rate != 8000 && rate != 16000) return bad("rate must be 8000 or 16000");
  if (integer("channel") != 1) return bad("channel must be 1");
  for (const char* key : {"cuid", "lan"}) {
    // These two may be left out; they are refused only when present with another type.
    if (body.contains(key) && text(key) == nullptr)
      return bad(std::string(key) + " must be a text");
  }
  const std::string* speech = text("speech");
  // Missing speech and undecodable speech share one answer. An empty text decodes to zero bytes
  // and goes on to the length checks.
  const auto decoded = speech ? Base64Decode(*speech) : std::nullopt;
  if (!decoded) return bad("speech must be standard Base64");
  const auto len = integer("len");
  if (!len) return bad("len must be an integer");
  // The sign is tested first, because -6 cast to unsigned would become a huge number.
  if (*len < 0 || static_cast<std::uint64_t>(*len) != decoded->size()) {
    return bad("len is not the length of the decoded speech");
  }
  if (*len <= 4) return RecognitionRefusal(3314, "audio too short: len is 4 or less");

  const auto samples = DecodeSpeech(*format, *decoded, *rate);
  if (!samples) return bad(samples.error());
  // A default-made `expected` holds an empty text, so a wav file without samples skips the
  // recognizer and gets 3301 below, the same as speech in which nothing was heard.
  const auto heard =
      samples->empty() ? std::expected<std::string, std::string>() : recognize_(*samples);
  if (!heard) return RecognitionRefusal(3303, "recognition failed: " + heard.error());
  if (heard->empty()) return RecognitionRefusal(3301, "speech quality error.");
  const auto corpus_no = RandomHex(8);
  const auto sn = RandomHex(16);
  // Either call may have failed, and error() may be read only on the one that did.
  if (!corpus_no || !sn) return RandomFailure(corpus_no ? sn.error() : corpus_no.error());
  return JsonAnswer(200, Json{{"corpus_no", *corpus_no},
                              {"err_msg", "success."},
                              {"err_no", 0},
                              {"result", Json::array({*heard})},
                              {"sn", *sn}});
}

}  // namespace speakd::standin
