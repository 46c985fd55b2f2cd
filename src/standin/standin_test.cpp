/*
 * Drives CloudStandIn through Handle directly, without a network, using a fake synthesizer and
 * recognizer that record what reaches them. The fixture's helpers obtain tokens and build request
 * bodies; the tests then compare answers and use the recorded calls to prove that refused requests
 * stopped early. Tables of Refusal rows cover the checks of each handler. LogNote, Base64Decode
 * and HasChineseCharacters are tested on their own at the end.
 */
#include "standin/standin.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "speechsdk/protocol.h"
#include "wav/wav.h"

namespace speakd::standin {
namespace {

using nlohmann::json;
using speechsdk::protocol::kMaxTextBytes;
using speechsdk::protocol::kRecognitionPath;
using speechsdk::protocol::kSynthesisPath;
using speechsdk::protocol::kTokenPath;

// A request body the stand-in refuses, and the error it must answer with.
struct Refusal {
  std::string body;
  int err_no;
  // The whole message, since PostRefused expects the sn key right after it. It is compared in raw
  // JSON, so it must not contain characters that JSON escapes.
  std::string err_msg;
};

std::string Base64(std::string_view bytes) {
  // Four characters for each started group of three bytes: 4 bytes give 8 characters.
  // EVP_EncodeBlock also writes a closing zero, which lands on the string's own terminator.
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                  reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()));
  return text;
}

// Samples as 16-bit little-endian bytes.
std::string Pcm(const std::vector<std::int16_t>& samples) {
  std::string bytes;
  for (const std::int16_t s : samples) {
    // The cast to unsigned comes first, so the shift below brings in zeros: -100 is 0xFF9C and
    // becomes 9C FF.
    bytes += static_cast<char>(static_cast<std::uint16_t>(s) & 0xFF);
    bytes += static_cast<char>(static_cast<std::uint16_t>(s) >> 8);
  }
  return bytes;
}

// The stand-in with the key pair "the-key"/"the-secret", a synthesizer that records its calls
// and answers "MP3:" and the text, or fails for the text "fail", and a recognizer that records
// the samples it gets and answers `recognition_`.
class StandInTest : public ::testing::Test {
 protected:
  // Holds its own copy of the text, because the synthesizer receives only a view.
  struct Call {
    std::string text;
    Voice voice;
  };

  cloudsim::Answer Post(std::string_view path, std::string body) {
    return cloud_.Handle(
        cloudsim::Request{.method = "POST", .target = std::string(path), .body = std::move(body)});
  }

  // Posts a request that must be refused, and checks that the answer is JSON whose text starts
  // with the error number, the message and the serial number, in that order. Returns the text.
  std::string PostRefused(std::string_view path, const Refusal& r) {
    const auto answer = Post(path, r.body);
    EXPECT_EQ(answer.content_type, "application/json");
    // Compared as raw text, since parsing would hide the order of the keys. A mismatch prints the
    // whole answer.
    EXPECT_TRUE(answer.body.starts_with(R"({"err_no":)" + std::to_string(r.err_no) +
                                        R"(,"err_msg":")" + r.err_msg + R"(","sn":")"))
        << answer.body;
    return answer.body;
  }

  std::string GrantToken() {
    const auto answer = Post(
        kTokenPath, "grant_type=client_credentials&client_id=the-key&client_secret=the-secret");
    // If the grant was refused, at() throws and the test fails here, not later with a puzzling
    // bad-token answer.
    return json::parse(answer.body).at("access_token").get<std::string>();
  }

  // A recognition body with a fresh token, its fields changed by `changes` (null: removed).
  std::string RecognitionBody(const json& changes) {
    // Valid as it stands: the eight characters of speech decode to the bytes 0 to 5, which matches
    // len 6. A test therefore changes just the field it is about.
    json body = {{"format", "pcm"},       {"rate", 16000}, {"channel", 1},         {"cuid", "c"},
                 {"token", GrantToken()}, {"lan", "zh"},   {"speech", "AAECAwQF"}, {"len", 6}};
    for (const auto& [key, value] : changes.items()) {
      // Null is taken as "leave the field out", so this helper cannot send a JSON null.
      if (value.is_null()) {
        body.erase(key);
      } else {
        body[key] = value;
      }
    }
    return body.dump();
  }

  // A recognition body carrying `speech` in `format` at `rate`.
  std::string SpeechBody(std::string_view format, int rate, std::string_view speech) {
    return RecognitionBody(
        {{"format", format}, {"rate", rate}, {"speech", Base64(speech)}, {"len", speech.size()}});
  }

  std::vector<Call> calls_;
  std::vector<std::vector<std::int16_t>> heard_;  // the samples of each recognition
  // Read anew for every recognition, so a test may change it between two posts.
  std::expected<std::string, std::string> recognition_ = "fake text";
  // The lambdas use the members above through `this`. Those are declared first, so they exist
  // before cloud_ is built and outlive it.
  CloudStandIn cloud_{
      {.api_key = "the-key", .secret_key = "the-secret"},
      [this](std::string_view text, Voice voice) -> std::expected<std::string, std::string> {
        // Recorded before the "fail" check, so failed calls are counted too.
        calls_.push_back({std::string(text), voice});
        if (text == "fail") return std::unexpected(std::string("no voice"));
        return "MP3:" + std::string(text);
      },
      [this](std::span<const std::int16_t> samples) {
        heard_.emplace_back(samples.begin(), samples.end());
        return recognition_;
      }};
};

TEST_F(StandInTest, TokenOnlyForTheConfiguredPair) {
  const auto granted =
      Post(kTokenPath, "grant_type=client_credentials&client_id=the-key&client_secret=the-secret");
  EXPECT_EQ(granted.status, 200);
  EXPECT_EQ(granted.content_type, "application/json");
  const json body = json::parse(granted.body);
  const std::string token = body.at("access_token").get<std::string>();
  // 32 random bytes written as two hexadecimal digits each.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(body.contains("error"));
  EXPECT_NE(GrantToken(), token);  // fresh each time

  // The forms have a wrong secret, a wrong key, a secret one character short, no secret, and both
  // fields empty. The answer must be the same text for each, so it does not tell which part was
  // wrong.
  for (const char* form :
       {"grant_type=client_credentials&client_id=the-key&client_secret=wrong",
        "grant_type=client_credentials&client_id=other&client_secret=the-secret",
        "grant_type=client_credentials&client_id=the-key&client_secret=the-secre",
        "grant_type=client_credentials&client_id=the-key",
        "grant_type=client_credentials&client_id=&client_secret="}) {
    const auto refused = Post(kTokenPath, form);
    EXPECT_EQ(refused.body, R"({"error":"invalid_client","error_description":"unknown client id"})")
        << form;
    EXPECT_EQ(refused.content_type, "application/json");
  }
  // The pair is right and just grant_type is missing, which shows that the grant type is judged
  // first.
  EXPECT_EQ(
      json::parse(Post(kTokenPath, "client_id=the-key&client_secret=the-secret").body).at("error"),
      "unsupported_grant_type");
}

TEST_F(StandInTest, SynthesisChecksEveryField) {
  const std::string tok = GrantToken();
  // Complete except for tex. Rows put a bad field in front of it, as in "spd=16&...&spd=5", and
  // expect a refusal, so the first of two equal names has to win.
  const std::string good = "tok=" + tok + "&cuid=x&ctp=1&lan=zh&spd=5&pit=5&vol=5&per=0";
  // The rows lacking a token expect 502 although their other fields are fine. The row of
  // kMaxTextBytes letters sits exactly on the limit, and %FF%FE becomes invalid UTF-8 only after
  // form decoding.
  const Refusal refusals[] = {
      {"tex=hi&ctp=1&lan=zh", 502, "bad token: tok was not granted by this service"},
      {"tex=hi&ctp=1&lan=zh&tok=" + tok + "x", 502,
       "bad token: tok was not granted by this service"},
      {"tex=hi&lan=zh&tok=" + tok, 501, "bad parameter: ctp must be 1"},
      {"tex=hi&ctp=2&lan=zh&tok=" + tok, 501, "bad parameter: ctp must be 1"},
      {"tex=hi&ctp=1&lan=en&tok=" + tok, 501, "bad parameter: lan must be zh"},
      {"tex=hi&spd=16&" + good, 501, "bad parameter: spd must be an integer from 0 to 15"},
      {"tex=hi&pit=-1&" + good, 501, "bad parameter: pit must be an integer from 0 to 15"},
      {"tex=hi&vol=5.0&" + good, 501, "bad parameter: vol must be an integer from 0 to 15"},
      {"tex=hi&vol=&" + good, 501, "bad parameter: vol must be an integer from 0 to 15"},
      {good, 513, "text error: tex is empty"},
      {"tex=&" + good, 513, "text error: tex is empty"},
      {"tex=" + std::string(kMaxTextBytes, 'a') + "&" + good, 513,
       "text error: tex is 1024 bytes or longer"},
      {"tex=%FF%FE&" + good, 513, "text error: tex is not valid UTF-8"},
      {"tex=fail&" + good, 503, "synthesis failed: no voice"},
  };
  for (const auto& r : refusals) {
    // Shortened because one body is over a thousand bytes long.
    SCOPED_TRACE(r.body.substr(0, 80));
    const std::string answer = PostRefused(kSynthesisPath, r);
    const json body = json::parse(answer);
    EXPECT_EQ(body.at("err_no"), r.err_no);
    EXPECT_EQ(body.at("err_msg"), r.err_msg);
    EXPECT_EQ(body.at("idx"), 1);
    // idx must be the last key, which PostRefused does not check.
    EXPECT_TRUE(answer.ends_with(R"(","idx":1})")) << answer;
  }
  ASSERT_EQ(calls_.size(), 1u);  // only the "fail" text got as far as synthesis

  // One byte below the limit is the longest text accepted.
  const auto audio =
      Post(kSynthesisPath, "tex=" + std::string(kMaxTextBytes - 1, 'a') + "&" + good);
  EXPECT_EQ(audio.content_type, "audio/mp3");
  EXPECT_EQ(audio.body, "MP3:" + std::string(kMaxTextBytes - 1, 'a'));

  // The fields come in another order and without cuid or per, which are not required. In tex, the
  // three escapes form one character and '+' stands for a space.
  const auto tuned =
      Post(kSynthesisPath, "tok=" + tok + "&ctp=1&lan=zh&spd=0&pit=15&tex=%E4%BD%A0+a");
  EXPECT_EQ(tuned.body, "MP3:\xE4\xBD\xA0 a");
  EXPECT_EQ(calls_.back().voice.speed, 0);
  EXPECT_EQ(calls_.back().voice.pitch, 15);
  EXPECT_EQ(calls_.back().voice.volume, 5);  // absent: the default
}

TEST_F(StandInTest, RecognitionChecksTheBody) {
  const auto request = [this](const json& changes) { return RecognitionBody(changes); };
  // Each row breaks one thing in a valid body, and the earliest failed check names the error. The
  // row of 100000 brackets is stopped by the nesting count, not the parser. 18446744073709551615
  // does not fit a signed 64-bit integer, so it counts as no integer, while -6 is one and fails
  // the length comparison.
  const Refusal refusals[] = {
      {"", 3300, "bad parameters: the body is not a JSON object"},
      {"[1]", 3300, "bad parameters: the body is not a JSON object"},
      {R"({"token":)", 3300, "bad parameters: the body is not a JSON object"},
      {"{\"a\":\"\xFF\"}", 3300, "bad parameters: the body is not a JSON object"},
      {std::string(100000, '['), 3300, "bad parameters: the body nests too deeply"},
      {request({{"token", nullptr}}), 3302, "bad token: token was not granted by this service"},
      {request({{"token", 7}}), 3302, "bad token: token was not granted by this service"},
      {request({{"token", "other"}}), 3302, "bad token: token was not granted by this service"},
      {request({{"format", "mp3"}}), 3300, "bad parameters: format must be pcm, wav, amr or m4a"},
      {request({{"rate", 44100}}), 3300, "bad parameters: rate must be 8000 or 16000"},
      {request({{"rate", 16000.0}}), 3300, "bad parameters: rate must be 8000 or 16000"},
      {request({{"rate", "16000"}}), 3300, "bad parameters: rate must be 8000 or 16000"},
      {request({{"channel", 2}}), 3300, "bad parameters: channel must be 1"},
      {request({{"cuid", 1}}), 3300, "bad parameters: cuid must be a text"},
      {request({{"speech", "AAEC AwQF"}}), 3300, "bad parameters: speech must be standard Base64"},
      {request({{"speech", nullptr}}), 3300, "bad parameters: speech must be standard Base64"},
      {request({{"len", nullptr}}), 3300, "bad parameters: len must be an integer"},
      {request({{"len", 6.0}}), 3300, "bad parameters: len must be an integer"},
      {request({{"len", 18446744073709551615u}}), 3300, "bad parameters: len must be an integer"},
      {request({{"len", -6}}), 3300, "bad parameters: len is not the length of the decoded speech"},
      {request({{"len", 7}}), 3300, "bad parameters: len is not the length of the decoded speech"},
      {request({{"speech", "AAECAw=="}, {"len", 4}}), 3314, "audio too short: len is 4 or less"},
      {request({{"speech", ""}, {"len", 0}}), 3314, "audio too short: len is 4 or less"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.body.substr(0, 80));
    PostRefused(kRecognitionPath, r);
  }
  EXPECT_TRUE(heard_.empty());  // nothing refused reached the recognizer

  // Five bytes: two samples, the odd byte dropped.
  const auto heard = Post(kRecognitionPath, request({{"speech", "AAECAwQ="}, {"len", 5}}));
  const json body = json::parse(heard.body);
  EXPECT_EQ(body.at("err_no"), 0);
  EXPECT_EQ(body.at("result"), json::array({"fake text"}));
  EXPECT_TRUE(heard.body.starts_with(R"({"corpus_no":")")) << heard.body;
  // Raw text again, to fix the order of the keys in a successful answer.
  EXPECT_NE(heard.body.find(R"(,"err_msg":"success.","err_no":0,"result":)"), std::string::npos);
  // The bytes 00 01 02 03 make the little-endian samples 0x0100 and 0x0302; the fifth byte, 04, is
  // gone.
  EXPECT_EQ(heard_, (std::vector<std::vector<std::int16_t>>{{0x0100, 0x0302}}));
}

TEST_F(StandInTest, RecognitionDecodesPcmAndWavTo16kHz) {
  // Includes both ends of the 16-bit range, where the mean of neighbours would overflow if it were
  // added in 16 bits.
  const std::vector<std::int16_t> samples = {0, 100, -100, 32767, -32768, 7};
  const std::string pcm = Pcm(samples);
  // Each sample is followed by its mean with the next, rounded toward zero: (-100 + 32767) / 2 =
  // 16333 and (-32768 + 7) / 2 = -16380. The last sample, 7, has no neighbour and is repeated.
  const std::vector<std::int16_t> upsampled = {0,     50, 100,    0,      -100, 16333,
                                               32767, 0,  -32768, -16380, 7,    7};
  // The size in the header is chosen freely while the samples are always the same 12 bytes, so a
  // case can announce less or more than it holds.
  const auto wav = [&pcm](std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                          std::uint32_t data_bytes) {
    return wav::WavHeader({.format_tag = 1,
                           .channels = channels,
                           .rate = rate,
                           .bits = bits,
                           .data_bytes = data_bytes}) +
           pcm;
  };
  // The first two wav rows give the body and the header opposite rates; the expected samples show
  // that the header decides. An announced size of 4 keeps two samples, 0 and 100, and leaves out
  // the rest.
  const struct {
    std::string format;
    int rate;  // the body's; a wav file's header has its own
    std::string speech;
    std::vector<std::int16_t> heard;
  } cases[] = {
      {"pcm", 16000, pcm, samples},
      {"pcm", 8000, pcm, upsampled},
      {"wav", 8000, wav(1, 16000, 16, 12), samples},
      {"wav", 16000, wav(1, 8000, 16, 12), upsampled},
      // The data chunk's end: a chunk after it is no audio; a header written before the
      // recording ended may announce more than there is.
      {"wav", 16000, wav(1, 16000, 16, 4) + "LIST", {0, 100}},
      {"wav", 16000, wav(1, 16000, 16, 0xFFFFFFFF), samples},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format + " " + std::to_string(c.rate) + " " + std::to_string(c.speech.size()));
    // Emptied so that heard_[0] below belongs to this case.
    heard_.clear();
    const json body =
        json::parse(Post(kRecognitionPath, SpeechBody(c.format, c.rate, c.speech)).body);
    EXPECT_EQ(body.at("err_no"), 0);
    // Fatal, as the next line would read past the end of an empty list.
    ASSERT_EQ(heard_.size(), 1u);
    EXPECT_EQ(heard_[0], c.heard);
  }

  // The body itself is valid in these rows, and the fault lies in the speech or its format. They
  // get past Recognition's own checks and are refused while the speech is decoded.
  const Refusal refusals[] = {
      {SpeechBody("wav", 16000, wav(2, 16000, 16, 12)), 3300,
       "bad parameters: wav speech: 2 channels, only mono is decoded"},
      {SpeechBody("wav", 16000, wav(1, 16000, 8, 12)), 3300,
       "bad parameters: wav speech: not 16-bit PCM (format tag 1, 8 bits per sample)"},
      {SpeechBody("wav", 16000, wav(1, 44100, 16, 12)), 3300,
       "bad parameters: wav speech: 44100 Hz, only 8000 or 16000 Hz is decoded"},
      {SpeechBody("wav", 16000, pcm), 3300, "bad parameters: wav speech: not a RIFF/WAVE file"},
      {SpeechBody("amr", 8000, pcm), 3300,
       "bad parameters: amr speech is not decoded here, only pcm and wav"},
      {SpeechBody("m4a", 16000, pcm), 3300,
       "bad parameters: m4a speech is not decoded here, only pcm and wav"},
  };
  // Drops what the last accepted case left behind, so the final check sees these rows alone.
  heard_.clear();
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.err_msg);
    PostRefused(kRecognitionPath, r);
  }
  EXPECT_TRUE(heard_.empty());
}

TEST_F(StandInTest, NothingHeardAndRecognizerFailuresAreRefusals) {
  // Six bytes, just enough samples to get past the too-short limit of 4.
  const std::string pcm = Pcm({1, 2, 3});
  recognition_ = "";
  PostRefused(kRecognitionPath, {SpeechBody("pcm", 16000, pcm), 3301, "speech quality error."});
  // A wav file with no samples in it is not handed to the recognizer at all.
  PostRefused(
      kRecognitionPath,
      {SpeechBody("wav", 16000,
                  wav::WavHeader({.format_tag = 1, .channels = 1, .rate = 16000, .bits = 16})),
       3301, "speech quality error."});
  // One call, from the pcm request. The header-only file is longer than 4 bytes and so passes the
  // length check, but has no samples to hand over.
  EXPECT_EQ(heard_.size(), 1u);

  // The recognizer's own error text must reach the caller after the prefix, under another number
  // than silence.
  recognition_ = std::unexpected(std::string("pocketsphinx_continuous exited with status 1"));
  PostRefused(kRecognitionPath,
              {SpeechBody("pcm", 8000, pcm), 3303,
               "recognition failed: pocketsphinx_continuous exited with status 1"});
}

TEST(LogNoteTest, RecognitionSaysTheLanguage) {
  EXPECT_EQ(LogNote({.method = "POST", .target = std::string(kRecognitionPath)}),
            " (recognised as English)");
  // A query after the path must not hide that this is recognition.
  EXPECT_EQ(LogNote({.method = "POST", .target = std::string(kRecognitionPath) + "?dev_pid=1"}),
            " (recognised as English)");
  EXPECT_EQ(LogNote({.method = "POST", .target = std::string(kSynthesisPath)}), "");
  EXPECT_EQ(LogNote({.method = "POST", .target = std::string(kTokenPath)}), "");
}

TEST_F(StandInTest, OtherPathsMethodsAndForgottenTokens) {
  EXPECT_EQ(Post("/nowhere", "").status, 404);
  const std::string first = GrantToken();
  // Built by hand because Post fixes the method. The query holds a granted token and correct
  // fields, so the method alone causes the refusal.
  const cloudsim::Answer get = cloud_.Handle(
      {.method = "GET",
       .target = std::string(kSynthesisPath) + "?tex=hi&tok=" + first + "&ctp=1&lan=zh"});
  EXPECT_EQ(json::parse(get.body).at("err_no"), 501);

  const std::string form = "ctp=1&lan=zh&tex=hi&tok=";
  // Shows that the token works before it is pushed out; otherwise the refusal at the end would
  // prove nothing.
  EXPECT_EQ(Post(kSynthesisPath, form + first).content_type, "audio/mp3");
  // The first token is the oldest, and after kMaxTokens more there is one too many, so exactly
  // that one is forgotten.
  for (std::size_t i = 0; i < CloudStandIn::kMaxTokens; ++i) GrantToken();
  EXPECT_EQ(json::parse(Post(kSynthesisPath, form + first).body).at("err_no"), 502);
}

TEST(Base64DecodeTest, Cases) {
  using namespace std::string_literals;
  // The s suffix keeps zero bytes: a plain "\0" would convert to an empty string. The last row
  // uses the two alphabet characters that are neither letters nor digits.
  const std::pair<std::string_view, std::string> decoded[] = {
      {"", ""},
      {"AA==", "\0"s},
      {"AAA=", "\0\0"s},
      {"AAAA", "\0\0\0"s},
      {"aGk=", "hi"},
      {"AAECAwQF", "\0\1\2\3\4\5"s},
      {"+/+/", "\xFB\xFF\xBF"},
  };
  for (const auto& [text, bytes] : decoded) EXPECT_EQ(Base64Decode(text), bytes) << text;
  // These fail for length, for '=' in the wrong place or too often, or for characters outside the
  // standard alphabet. " AAA" and "====" have a correct length, so the character check has to
  // catch them.
  for (const char* text : {"AA=", "A===", "AA=A", "AA AA", "AA-_", "AAAA\n", "====", " AAA"}) {
    EXPECT_EQ(Base64Decode(text), std::nullopt) << text;
  }

  // Longer than one piece of the decoder, with padding at the very end.
  std::string bytes(3 * 1024 * 1024 + 1, '\0');
  // Repeats every 251 bytes, which does not divide a piece's 786432 bytes, so a piece written to
  // the wrong place would show. The encoded text has 4194308 characters: four full pieces and one
  // last group.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  EXPECT_EQ(Base64Decode(Base64(bytes)), bytes);
}

TEST(HasChineseCharactersTest, Cases) {
  EXPECT_TRUE(HasChineseCharacters("你好"));
  EXPECT_TRUE(HasChineseCharacters("speakd 说 hello"));
  EXPECT_TRUE(HasChineseCharacters("\xF0\xA0\x80\x80"));  // U+20000, beyond the basic plane
  EXPECT_FALSE(HasChineseCharacters("hello, world"));
  // Beyond ASCII but without an ideograph: an accented letter, a fraction, a dash and kana.
  EXPECT_FALSE(HasChineseCharacters("café ½ — こんにちは"));
  // The first two of the three bytes of U+4F60.
  EXPECT_FALSE(HasChineseCharacters("\xE4\xBD"));  // a cut sequence is no character
}

}  // namespace
}  // namespace speakd::standin
