#include "speechsdk/voice/client.h"

#include <gtest/gtest.h>

#include "cuid.h"
#include "form.h"
#include "support/fake_cloud.h"
#include "test_fixture.h"

namespace speechsdk::voice {
namespace {

using speakd::testing::ParseForm;
using namespace testing;  // the fixture, its answers and the protocol's names

using TextToSpeechTest = CloudTest;

TEST_F(TextToSpeechTest, SendsTheDefaultFieldsInOrderAndReturnsTheAudio) {
  auto voice = NewVoiceClient("id", "secret");
  const auto audio = voice.TextToSpeech("hello world! 你好");
  ASSERT_TRUE(audio.has_value()) << audio.error().Text();
  EXPECT_EQ(*audio, FakeCloud::kFakeMp3);

  const auto sent = cloud.RequestsTo(kSynthesisPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/x-www-form-urlencoded; charset=UTF-8");
  EXPECT_EQ(sent[0].body, "ctp=1&cuid=" + speechsdk::internal::FormEscape(deviceCuid()) +
                              "&lan=zh&per=0&pit=5&spd=5&tex=hello+world%21+%E4%BD%A0%E5%A5%BD"
                              "&tok=fake-token&vol=5");
}

TEST_F(TextToSpeechTest, TheTokenIsFetchedOnceAndConnectionsAreReused) {
  auto voice = NewVoiceClient("id", "secret");
  for (int i = 0; i < 100; ++i) {
    const auto audio = voice.TextToSpeech("text " + std::to_string(i));
    ASSERT_TRUE(audio.has_value()) << audio.error().Text();
  }
  EXPECT_EQ(cloud.RequestsTo(kTokenPath).size(), 1u);
  EXPECT_EQ(cloud.RequestsTo(kSynthesisPath).size(), 100u);
  EXPECT_EQ(cloud.Connections(), 1u);
}

TEST_F(TextToSpeechTest, TextsOf1024BytesAreRefusedBeforeAnyTraffic) {
  static_assert(kMaxTextBytes == 1024);
  auto voice = NewVoiceClient("id", "secret");
  const auto refused = voice.TextToSpeech(std::string(kMaxTextBytes, 'a'));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error() == ErrTextTooLong);
  EXPECT_EQ(refused.error().Text(), "The input string is too long");
  EXPECT_FALSE(refused.error() == Error("The input string is too long"));  // identity, not text
  // 342 three-byte characters are 1026 bytes: bytes are counted, not characters.
  std::string chinese;
  for (int i = 0; i < 342; ++i) chinese += "你";
  EXPECT_TRUE(voice.TextToSpeech(chinese).error() == ErrTextTooLong);
  EXPECT_TRUE(cloud.Requests().empty());
  EXPECT_EQ(cloud.Connections(), 0u);

  const auto sent = voice.TextToSpeech(std::string(kMaxTextBytes - 1, 'a'));
  ASSERT_TRUE(sent.has_value()) << sent.error().Text();
}

TEST_F(TextToSpeechTest, EmptyAndInvalidTextsAreSent) {
  auto voice = NewVoiceClient("id", "secret");
  ASSERT_TRUE(voice.TextToSpeech("").has_value());
  ASSERT_TRUE(voice.TextToSpeech("a\xE4\xB8z\xFF").has_value());
  const auto sent = cloud.RequestsTo(kSynthesisPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].body.find("&tex=&"), std::string::npos) << sent[0].body;
  // Each byte that is not valid UTF-8 becomes U+FFFD.
  EXPECT_NE(sent[1].body.find("&tex=a%EF%BF%BD%EF%BF%BDz%EF%BF%BD&"), std::string::npos)
      << sent[1].body;
}

TEST_F(TextToSpeechTest, OptionsApplyInOrderAndMayChangeAnyField) {
  auto voice = NewVoiceClient("id", "secret");
  const std::vector<TTSParam> options = {
      [](TTSParams& p) { p.Speed = 9; },
      [](TTSParams& p) {
        p.Speed += 1;
        p.Person = 4;
        p.Volume = 1000000;
      },
      [](TTSParams& p) {
        p.Text = p.Text + "!";
        p.Token = "other";
        p.Language = "en";
      },
  };
  ASSERT_TRUE(voice.TextToSpeech("hi", options).has_value());
  const auto form = ParseForm(cloud.RequestsTo(kSynthesisPath).at(0).body);
  const std::map<std::string, std::string> fields(form.begin(), form.end());
  EXPECT_EQ(fields.at("spd"), "10");
  EXPECT_EQ(fields.at("per"), "4");
  EXPECT_EQ(fields.at("vol"), "1e+06");
  EXPECT_EQ(fields.at("tex"), "hi!");
  EXPECT_EQ(fields.at("tok"), "other");
  EXPECT_EQ(fields.at("lan"), "en");
  EXPECT_EQ(fields.size(), 9u);
}

TEST_F(TextToSpeechTest, OnlyExactlyAudioMp3IsAudioWhateverTheStatus) {
  struct Case {
    FakeAnswer answer;
    std::optional<std::string> audio;
    std::string error;
  };
  const Case cases[] = {
      {Answer(500, "audio/mp3", "MP3"), "MP3", ""},
      {Answer(200, "audio/mp3", ""), "", ""},
      {Answer(200, "audio/mp3; charset=binary", "x"), std::nullopt, "调用服务失败：x"},
      {Answer(200, "Audio/MP3", "y"), std::nullopt, "调用服务失败：y"},
      {Answer(200, "", "z"), std::nullopt, "调用服务失败：z"},
      {Answer(200, "application/json", R"({"err_no":502,"err_msg":"bad token"})"), std::nullopt,
       R"(调用服务失败：{"err_no":502,"err_msg":"bad token"})"},
      {Answer(200, std::nullopt, "no type"), std::nullopt, "No Content-Type Set."},
  };
  auto voice = NewVoiceClient("id", "secret");
  for (const auto& c : cases) {
    cloud.On(kSynthesisPath, [&c](const FakeRequest&) { return c.answer; });
    const auto result = voice.TextToSpeech("text");
    if (c.audio) {
      ASSERT_TRUE(result.has_value()) << result.error().Text();
      EXPECT_EQ(*result, *c.audio);
    } else {
      EXPECT_EQ(ErrorText(result), c.error);
    }
  }
  // A refusal does not clear the held token.
  EXPECT_EQ(cloud.RequestsTo(kTokenPath).size(), 1u);
}

TEST_F(TextToSpeechTest, BrokenAnswersGiveErrors) {
  auto voice = NewVoiceClient("id", "secret");
  FakeAnswer cut = Answer(200, "audio/mp3", std::string(100000, 'm'));
  cut.cut_after = 5000;
  FakeAnswer zipped = Answer(200, "audio/mp3", "unpacked audio");
  zipped.gzip = true;
  cloud.On(kSynthesisPath, [&](const FakeRequest&) { return cut; });
  const auto cut_result = voice.TextToSpeech("text");
  ASSERT_FALSE(cut_result.has_value());
  EXPECT_FALSE(cut_result.error().Text().empty());

  cloud.On(kSynthesisPath, [&](const FakeRequest&) { return zipped; });
  const auto zipped_result = voice.TextToSpeech("text");
  ASSERT_TRUE(zipped_result.has_value()) << zipped_result.error().Text();
  EXPECT_EQ(*zipped_result, "unpacked audio");
}

TEST_F(TextToSpeechTest, ARefusedTokenStopsTheCallAndIsRetriedNextTime) {
  int calls = 0;
  cloud.On(kTokenPath, [&calls](const FakeRequest&) {
    return ++calls == 1 ? JsonAnswer(R"({"error":"invalid_client","error_description":"unknown"})")
                        : JsonAnswer(R"({"access_token":"t2"})");
  });
  auto voice = NewVoiceClient("id", "secret");
  EXPECT_EQ(ErrorText(voice.TextToSpeech("text")), "授权失败:unknown");
  EXPECT_TRUE(cloud.RequestsTo(kSynthesisPath).empty());
  ASSERT_TRUE(voice.TextToSpeech("text").has_value());
  EXPECT_NE(cloud.RequestsTo(kSynthesisPath).at(0).body.find("&tok=t2&"), std::string::npos);
}

TEST_F(TextToSpeechTest, CookiesSetByTheServiceAreSentBack) {
  int calls = 0;
  cloud.On(kSynthesisPath, [&calls](const FakeRequest&) {
    FakeAnswer a = Answer(200, "audio/mp3", "mp3");
    // The second answer expires the cookie again, so other tests in this process see none.
    a.set_cookies = {++calls == 1 ? "SESSIONID=abc123; Path=/" : "SESSIONID=; Path=/; Max-Age=0"};
    return a;
  });
  auto voice = NewVoiceClient("id", "secret");
  ASSERT_TRUE(voice.TextToSpeech("one").has_value());
  ASSERT_TRUE(voice.TextToSpeech("two").has_value());
  const auto sent = cloud.RequestsTo(kSynthesisPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[0].Header("Cookie").has_value());
  EXPECT_EQ(sent[1].Header("Cookie"), "SESSIONID=abc123");
}

TEST_F(TextToSpeechTest, A307IsHandedBackAsTheAnswer) {
  cloud.On(kSynthesisPath, [](const FakeRequest&) {
    FakeAnswer a = testing::Redirect(307, "/elsewhere");
    a.content_type = "text/plain";
    a.body = "moved";
    return a;
  });
  auto voice = NewVoiceClient("id", "secret");
  EXPECT_EQ(ErrorText(voice.TextToSpeech("text")), "调用服务失败：moved");
  EXPECT_TRUE(cloud.RequestsTo("/elsewhere").empty());
}

TEST_F(TextToSpeechTest, ProxiesComeFromTheEnvironment) {
  FakeCloud proxy(FakeCloud::Options{.tls = false});
  Settings s = testing::SettingsFor(cloud);
  s.TTSBaseURL = "http://speech.invalid";
  ASSERT_TRUE(Configure(s).has_value());
  setenv("HTTP_PROXY", proxy.BaseURL().c_str(), 1);
  auto voice = NewVoiceClient("id", "secret");
  (void)voice.TextToSpeech("text");  // the token still comes straight from the fake
  unsetenv("HTTP_PROXY");
  const auto through = proxy.Requests();
  ASSERT_EQ(through.size(), 1u);
  EXPECT_EQ(through[0].target, "http://speech.invalid" + std::string(kSynthesisPath));
  EXPECT_FALSE(through[0].Header("Proxy-Connection").has_value());
  EXPECT_EQ(cloud.RequestsTo(kTokenPath).size(), 1u);
}

}  // namespace
}  // namespace speechsdk::voice
