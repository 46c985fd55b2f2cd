/*
 * Drives SpeechToText from an input stream through to the request a fake cloud received and the
 * texts or error handed back. The fixture points the library's settings at that cloud before a
 * test body runs. Every test creates its own client, so the counts of token requests start from a
 * client that holds no token. Expected bodies are built as whole strings, which pins key order,
 * escaping and Base64 along with the values. Sources that fail, run too long or lack a token are
 * checked by what did not reach the cloud.
 */
#include "speechsdk/voice/client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <istream>
#include <sstream>
#include <streambuf>

#include "cuid.h"
#include "support/fake_cloud.h"
#include "test_fixture.h"

namespace speechsdk::voice {
namespace {

using speakd::testing::CountingAudio;
using namespace testing;  // the fixture, its answers and the protocol's names

// A source whose device fails after a few bytes.
class FailingSource : public std::streambuf {
 protected:
  // The first call hands out four bytes and the second throws, so the failure comes in the middle
  // of a read that has already delivered audio. Seeking is left at the streambuf default, which
  // reports failure, so the length is not known in advance either.
  int_type underflow() override {
    if (served_) throw std::runtime_error("device gone");
    served_ = true;
    setg(bytes_, bytes_, bytes_ + sizeof bytes_);
    return traits_type::to_int_type(bytes_[0]);
  }

 private:
  bool served_ = false;
  char bytes_[4] = {'a', 'b', 'c', 'd'};
};

// Builds the body expected when no option changes the defaults. The speech text is inserted
// without escaping, so it must be plain Base64, and deviceCuid() must return the same value here
// as it did during the request.
std::string BodyWith(const std::string& speech, std::size_t len) {
  return R"({"format":"pcm","rate":8000,"channel":1,"cuid":")" + deviceCuid() +
         R"(","token":"fake-token","lan":"zh","speech":")" + speech + R"(","len":)" +
         std::to_string(len) + "}";
}

// The value of the "speech" key in a body whose texts hold no escapes.
std::string SpeechOf(const std::string& body) {
  const std::string key = R"("speech":")";
  // The key must be present: the result of find is used unchecked.
  const auto start = body.find(key) + key.size();
  return body.substr(start, body.find('"', start) - start);
}

using SpeechToTextTest = CloudTest;

TEST_F(SpeechToTextTest, PostsTheCompactBodyAndReturnsTheTexts) {
  auto voice = NewVoiceClient("id", "secret");
  std::istringstream audio("hello");
  const auto texts = voice.SpeechToText(audio);
  ASSERT_TRUE(texts.has_value()) << texts.error().Text();
  EXPECT_EQ(*texts, std::vector<std::string>{"fake text"});
  EXPECT_TRUE(audio.eof());

  const auto sent = cloud.RequestsTo(kRecognitionPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, kRecognitionPath);
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  // Five bytes make one full group and one of two bytes, hence eight characters with a single "=",
  // while len counts the raw audio and not its encoding.
  EXPECT_EQ(sent[0].body, BodyWith("aGVsbG8=", 5));
  EXPECT_EQ(sent[0].Header("Content-Length"), std::to_string(sent[0].body.size()));
  // The token travels inside the JSON body, not in a header.
  EXPECT_FALSE(sent[0].Header("Authorization").has_value());
  EXPECT_EQ(cloud.RequestsTo(kTokenPath).size(), 1u);

  // The token is reused, and an empty source is sent as such.
  std::istringstream empty;
  ASSERT_TRUE(voice.SpeechToText(empty).has_value());
  EXPECT_EQ(cloud.RequestsTo(kRecognitionPath).at(1).body, BodyWith("", 0));
  EXPECT_EQ(cloud.RequestsTo(kTokenPath).size(), 1u);
}

// Options run after Speech and Length are filled in, so replacing the speech leaves len at 5, the
// size of "hello". The second option adds 1 to the rate set by the first, and 16001 comes out only
// if they run in the order given.
TEST_F(SpeechToTextTest, OptionsApplyInOrderAfterTheLengthIsFixed) {
  auto voice = NewVoiceClient("id", "secret");
  const std::vector<ASRParam> options = {
      [](ASRParams& p) {
        p.Rate = 16000;
        p.Format = "wav";
      },
      [](ASRParams& p) {
        p.Rate += 1;
        p.Channel = 2;
        p.Language = "en";
      },
      [](ASRParams& p) {
        p.Speech = "re\"placed";
        p.Cuid = "<c&d>\n\xff\u2028";
      },
  };
  std::istringstream audio("hello");
  ASSERT_TRUE(voice.SpeechToText(audio, options).has_value());
  EXPECT_EQ(
      cloud.RequestsTo(kRecognitionPath).at(0).body,
      R"({"format":"wav","rate":16001,"channel":2,"cuid":"\u003cc\u0026d\u003e\n\ufffd\u2028",)"
      R"("token":"fake-token","lan":"en","speech":"re\"placed","len":5})");
}

TEST_F(SpeechToTextTest, TenMebibytesAreSentAndOneByteMoreIsRefusedUnsent) {
  static_assert(kMaxAudioBytes == 10 * 1024 * 1024);
  auto voice = NewVoiceClient("id", "secret");
  CountingAudio too_long(kMaxAudioBytes + 1);
  std::istream too_long_stream(&too_long);
  EXPECT_EQ(ErrorText(voice.SpeechToText(too_long_stream)), "文件大小不能超过10M");
  EXPECT_TRUE(too_long_stream.eof());  // read to its end first
  EXPECT_TRUE(cloud.Requests().empty());
  // The size is checked before a token is requested, so not even a connection is opened.
  EXPECT_EQ(cloud.Connections(), 0u);

  CountingAudio exact(kMaxAudioBytes);
  std::istream exact_stream(&exact);
  const auto texts = voice.SpeechToText(exact_stream);
  ASSERT_TRUE(texts.has_value()) << texts.error().Text();
  const auto sent = cloud.RequestsTo(kRecognitionPath);
  ASSERT_EQ(sent.size(), 1u);
  const std::string speech = SpeechOf(sent[0].body);
  // 10485760 bytes are 3495253 full groups and one byte, which gives 3495254 * 4 = 13981016
  // characters. The last byte is 10485759 % 256 = 255, and 0xff alone encodes as "/w==".
  ASSERT_EQ(speech.size(), (kMaxAudioBytes + 2) / 3 * 4);
  EXPECT_EQ(sent[0].body, BodyWith(speech, kMaxAudioBytes));
  // One byte is left over after the last group of three: one chunk of Base64, padded at its end.
  EXPECT_TRUE(speech.ends_with("/w=="));
  std::string decoded(speech.size() / 4 * 3, '\0');
  // EVP_DecodeBlock counts the padding as decoded zero bytes, so it reports 10485762; the resize
  // below drops the two extra ones.
  ASSERT_EQ(EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                            reinterpret_cast<const unsigned char*>(speech.data()),
                            static_cast<int>(speech.size())),
            static_cast<int>(decoded.size()));
  decoded.resize(kMaxAudioBytes);
  // Comparing every byte also covers the joins between separately encoded chunks. FAIL leaves at
  // the first difference instead of reporting millions.
  for (std::size_t i = 0; i < kMaxAudioBytes; ++i) {
    if (static_cast<unsigned char>(decoded[i]) != i % 256) FAIL() << "audio differs at byte " << i;
  }
}

TEST_F(SpeechToTextTest, UnreadableSourcesAndRefusedTokensSendNoAudio) {
  auto voice = NewVoiceClient("id", "secret");
  FailingSource failing;
  std::istream failing_stream(&failing);
  // With the default exception mask the stream swallows the exception and only sets badbit, so the
  // reason is lost from the message.
  EXPECT_EQ(ErrorText(voice.SpeechToText(failing_stream)), "cannot read the audio source");

  std::istringstream closed("audio");
  // failbit without eofbit is refused before a read; a stream that merely reached its end would
  // count as empty audio.
  closed.setstate(std::ios::failbit);  // e.g. a file that did not open
  EXPECT_EQ(ErrorText(voice.SpeechToText(closed)), "cannot read the audio source");

  FailingSource throwing;
  std::istream throwing_stream(&throwing);
  // With badbit in the mask the stream rethrows the source's own exception, whose text is then
  // appended.
  throwing_stream.exceptions(std::ios::badbit);
  EXPECT_EQ(ErrorText(voice.SpeechToText(throwing_stream)),
            "cannot read the audio source: device gone");
  EXPECT_TRUE(cloud.Requests().empty());

  // The failed sources above never got as far as authorising, so the client still has to ask for a
  // token and meets this refusal.
  cloud.On(kTokenPath, [](const FakeRequest&) {
    return JsonAnswer(R"({"error":"invalid_client","error_description":"unknown"})");
  });
  std::istringstream audio("hello");
  EXPECT_EQ(ErrorText(voice.SpeechToText(audio)), "授权失败:unknown");
  EXPECT_TRUE(cloud.RequestsTo(kRecognitionPath).empty());
}

TEST_F(SpeechToTextTest, AnswersAreJudgedByErrNoWhateverTheStatus) {
  struct Case {
    int status;
    std::string body;
    // nullopt expects an error; an empty list expects success without texts.
    std::optional<std::vector<std::string>> texts;
    std::string error;  // for a parse error: its start
  };
  using Texts = std::vector<std::string>;
  // The number cases sit at the edges of int32: 2147483648 is one past the maximum, and 1.5 and
  // 1e400 are not integers. A bare null decodes to a default response, whose err_no of 0 means
  // success.
  const Case cases[] = {
      {200, R"({"err_no":0,"err_msg":"success."})", Texts{}, ""},
      {500, R"({"corpus_no":"9","err_no":0,"result":["一","two"],"sn":"x","extra":[1]})",
       Texts{"一", "two"}, ""},
      {200, R"({"ERR_NO":0,"Result":["upper",null],"Err_Msg":null})", Texts{"upper", ""}, ""},
      {200, R"({"err_no":0,"result":null})", Texts{}, ""},
      {200, "null", Texts{}, ""},
      {200, R"({"err_no":3301,"err_msg":"speech quality error.","result":["x"]})", std::nullopt,
       "调用服务失败：speech quality error."},
      {200, R"({"err_no":-1})", std::nullopt, "调用服务失败："},
      {502, "<html>bad gateway</html>", std::nullopt, "[json.exception.parse_error.101]"},
      {200, "", std::nullopt, "[json.exception.parse_error.101]"},
      {200, R"({"err_no":"0"})", std::nullopt,
       "json: cannot decode string into ASRResponse.err_no of type int32"},
      {200, R"({"err_no":1.5})", std::nullopt,
       "json: cannot decode number into ASRResponse.err_no of type int32"},
      {200, R"({"err_no":2147483648})", std::nullopt,
       "json: cannot decode number into ASRResponse.err_no of type int32"},
      {200, R"({"err_no":0,"result":"text"})", std::nullopt,
       "json: cannot decode string into ASRResponse.result of type list of texts"},
      {200, R"({"err_no":0,"result":[1]})", std::nullopt,
       "json: cannot decode number into ASRResponse.result of type list of texts"},
      {200, R"({"err_no":0,"sn":7})", std::nullopt,
       "json: cannot decode number into ASRResponse.sn of type string"},
      {200, R"(["err_no",0])", std::nullopt, "json: cannot decode array into ASRResponse"},
      // Whatever valid JSON an unknown key holds is skipped; a known key keeps its type.
      {200,
       R"({"err_no":0,"big":1e400,"deep":)" + std::string(100000, '[') + "-1e999" +
           std::string(100000, ']') + R"(,"result":["t"],"odd":{"a":[true,"x",-9E+999]}})",
       Texts{"t"}, ""},
      {200, R"({"err_no":1e400})", std::nullopt,
       "json: cannot decode number into ASRResponse.err_no of type int32"},
      {200, R"({"err_no":0,"result":["a",1e400]})", std::nullopt,
       "json: cannot decode number into ASRResponse.result of type list of texts"},
  };
  auto voice = NewVoiceClient("id", "secret");
  for (const Case& c : cases) {
    // Capturing c by reference is valid because it names an element of cases, which outlives the
    // loop and its requests.
    cloud.On(kRecognitionPath, [&c](const FakeRequest&) { return JsonAnswer(c.body, c.status); });
    std::istringstream audio("x");
    const auto result = voice.SpeechToText(audio);
    if (c.texts) {
      ASSERT_TRUE(result.has_value()) << c.body.substr(0, 80) << ": " << result.error().Text();
      EXPECT_EQ(*result, *c.texts) << c.body.substr(0, 80);
    } else {
      ASSERT_FALSE(result.has_value()) << c.body.substr(0, 80);
      EXPECT_TRUE(result.error().Text().starts_with(c.error)) << result.error().Text();
      // Parser errors go on with details that belong to the JSON library, so only their start is
      // compared; the library's own messages must match in full.
      if (!c.error.starts_with("[json")) {
        EXPECT_EQ(result.error().Text(), c.error);
      }
    }
  }
  // A refusal does not clear the held token.
  EXPECT_EQ(cloud.RequestsTo(kTokenPath).size(), 1u);
}

// A recognition answer cut inside its header block is a failed exchange, not an empty JSON body.
TEST_F(SpeechToTextTest, AnAnswerCutInsideItsHeaderBlockFailsTheExchange) {
  RawPeer peer("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Le");
  Settings s = SettingsFor(cloud);
  // Only recognition goes to the raw peer; the token still comes from the fake cloud, so the
  // exchange that fails is the one under test.
  s.ASRBaseURL = peer.BaseURL();
  ASSERT_TRUE(Configure(s).has_value());
  std::istringstream audio("x");
  EXPECT_EQ(ErrorText(NewVoiceClient("id", "secret").SpeechToText(audio)),
            "Post \"" + peer.BaseURL() + std::string(kRecognitionPath) +
                "\": unexpected EOF: the answer ended inside its header block");
}

}  // namespace
}  // namespace speechsdk::voice
