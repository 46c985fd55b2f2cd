#include "speechsdk/voice/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <thread>

#include "cuid.h"
#include "form.h"
#include "support/fake_cloud.h"
#include "support/loopback.h"
#include "test_fixture.h"
#include "util/ascii.h"
#include "util/fd.h"

namespace speechsdk::voice {
namespace {

using speakd::testing::kDefaultWait;
using speakd::testing::ParseForm;
using speakd::util::UniqueFd;
using std::chrono::milliseconds;
using namespace testing;  // the fixture, its answers and the protocol's names

// A plain HTTP peer on 127.0.0.1 whose answers carry no Content-Type and a body that comes slowly:
// it announces `announced` bytes, then sends `sent` of them one at a time, waiting up to `pause`
// before each for the client to hang up. It records, for each answer, how many body bytes had gone
// out when the client closed the connection, which shows whether the client waited for the body.
// Connections are served one after another and kept open for further requests, as keep-alive
// ones are. Every wait is bounded; the destructor stops the peer.
class SlowBodyPeer {
 public:
  struct Served {
    std::size_t connection = 0;               // 1 for the first one accepted
    std::optional<std::size_t> closed_after;  // nullopt: the whole body went out first
  };

  SlowBodyPeer(std::size_t announced, std::size_t sent, milliseconds pause)
      : announced_(announced), sent_(sent), pause_(pause) {}

  std::string BaseURL() const { return peer_.BaseURL(); }

  // The first n answers once they are over, or fewer when kDefaultWait passes first.
  std::vector<Served> WaitServed(std::size_t n) {
    std::unique_lock lock(mu_);
    done_.wait_for(lock, kDefaultWait, [&] { return served_.size() >= n; });
    return served_;
  }

 private:
  // Answers one request; whether the connection is still open afterwards.
  bool Answer(int fd, std::size_t connection, const std::atomic<bool>& stop) {
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(announced_) + "\r\n\r\n";
    Served served{connection, std::nullopt};
    bool open = speakd::util::SendAll(fd, head).has_value();
    for (std::size_t i = 0; open && i < sent_; ++i) {
      char byte = 0;
      if (WaitReadable(fd, pause_, stop) && recv(fd, &byte, 1, MSG_PEEK) <= 0) {
        open = false;
      } else {
        open = speakd::util::SendAll(fd, "b").has_value();
      }
      if (!open) served.closed_after = i;
    }
    const std::lock_guard lock(mu_);
    served_.push_back(served);
    done_.notify_all();
    return open;
  }

  const std::size_t announced_;
  const std::size_t sent_;
  const milliseconds pause_;
  std::mutex mu_;
  std::condition_variable done_;
  std::vector<Served> served_;
  // Last: it starts once everything it uses is set up. Kept-alive connections carry any number of
  // requests.
  LoopbackPeer peer_{[this](int fd, std::size_t number, const std::atomic<bool>& stop) {
    while (!stop && ReadRequest(fd, stop) && Answer(fd, number, stop)) {
    }
  }};
};

class TextToSpeechTest : public CloudTest {
 protected:
  // Synthesises each text with one client and returns the synthesis requests the cloud received;
  // a failed synthesis fails the test.
  std::vector<FakeRequest> SynthesisRequestsFor(std::initializer_list<std::string_view> texts) {
    auto voice = NewVoiceClient("id", "secret");
    for (const std::string_view text : texts) {
      const auto audio = voice.TextToSpeech(std::string(text));
      EXPECT_TRUE(audio.has_value()) << text << ": " << ErrorText(audio);
    }
    return cloud.RequestsTo(kSynthesisPath);
  }
};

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
  const auto sent = SynthesisRequestsFor({"", "a\xE4\xB8z\xFF"});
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

TEST_F(TextToSpeechTest, OnlyExactlyAudioMp3WithABodyIsAudioWhateverTheStatus) {
  struct Case {
    FakeAnswer answer;
    std::optional<std::string> audio;
    std::string error;
  };
  const Case cases[] = {
      {Answer(500, "audio/mp3", "MP3"), "MP3", ""},
      {Answer(200, "audio/mp3", ""), std::nullopt, "empty audio"},
      {Answer(500, "audio/mp3", ""), std::nullopt, "empty audio"},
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

  // Silence is told by its error value, not by its words.
  cloud.On(kSynthesisPath, [](const FakeRequest&) { return Answer(200, "audio/mp3", ""); });
  const auto empty = voice.TextToSpeech("text");
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error() == ErrEmptyAudio);
}

// Without a Content-Type the answer is refused on its header block alone: the body, however slowly
// it comes or whether it comes at all, is not waited for, and the connection is dropped.
TEST_F(TextToSpeechTest, WithoutAContentTypeTheBodyIsNotRead) {
  struct Case {
    const char* name;
    std::size_t announced, sent;
    milliseconds pause;
  };
  const Case cases[] = {
      {"trickled over 5 s", 20, 20, milliseconds(250)},
      {"stalled", 100, 1, kDefaultWait},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SlowBodyPeer peer(c.announced, c.sent, c.pause);
    Settings s = SettingsFor(cloud);
    s.TTSBaseURL = peer.BaseURL();
    ASSERT_TRUE(Configure(s).has_value());
    auto voice = NewVoiceClient("id", "secret");
    EXPECT_EQ(ErrorText(voice.TextToSpeech("one")), "No Content-Type Set.");
    EXPECT_EQ(ErrorText(voice.TextToSpeech("two")), "No Content-Type Set.");
    const auto served = peer.WaitServed(2);
    ASSERT_EQ(served.size(), 2u);
    for (const auto& answer : served) {
      // The client hung up before the first body byte was sent...
      EXPECT_EQ(answer.closed_after, 0u);
    }
    // ...and did not take that connection for the next request.
    EXPECT_EQ(served[0].connection, 1u);
    EXPECT_EQ(served[1].connection, 2u);
  }
}

// A redirect is not the answer: one without a Content-Type is followed, over the same connection.
TEST_F(TextToSpeechTest, ARedirectWithoutAContentTypeIsFollowed) {
  cloud.On(kSynthesisPath, [](const FakeRequest&) { return testing::Redirect(302, "/moved"); });
  cloud.On("/moved", [](const FakeRequest&) { return Answer(200, "audio/mp3", "moved audio"); });
  auto voice = NewVoiceClient("id", "secret");
  const auto audio = voice.TextToSpeech("text");
  ASSERT_TRUE(audio.has_value()) << audio.error().Text();
  EXPECT_EQ(*audio, "moved audio");
  EXPECT_EQ(cloud.Connections(), 1u);
}

// Any other content type is a refusal whose body is the error text, so it is read whole, and the
// connection serves the next request.
TEST_F(TextToSpeechTest, ARefusalsBodyIsReadAndItsConnectionKept) {
  cloud.On(kSynthesisPath, [](const FakeRequest&) { return Answer(503, "text/plain", "busy"); });
  auto voice = NewVoiceClient("id", "secret");
  EXPECT_EQ(ErrorText(voice.TextToSpeech("one")), "调用服务失败：busy");
  EXPECT_EQ(ErrorText(voice.TextToSpeech("two")), "调用服务失败：busy");
  EXPECT_EQ(cloud.Connections(), 1u);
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

// An answer that ends early is never audio. One cut inside its header block fails as the exchange
// itself; one cut inside its body fails with the reason the body could not be read.
TEST_F(TextToSpeechTest, AnAnswerCutShortGivesNoAudio) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: audio/mp3\r\n";
  const std::string in_header_block = "unexpected EOF: the answer ended inside its header block";
  struct Case {
    std::string answer;
    std::string cause;  // empty: any error that is not a transport failure
  };
  const Case cases[] = {
      {head + "Content-Le", in_header_block},
      {head, in_header_block},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Ty", in_header_block},
      {"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\n", in_header_block},
      {head + "Content-Length: 10\r\n\r\nmp3", ""},
      {head + "Transfer-Encoding: chunked\r\n\r\n3\r\nmp3\r\n5\r\nab", ""},
      {head + "Transfer-Encoding: chunked\r\n\r\n3\r\nmp3\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    RawPeer peer(c.answer);
    Settings s = SettingsFor(cloud);
    s.TTSBaseURL = peer.BaseURL();
    ASSERT_TRUE(Configure(s).has_value());
    const auto result = NewVoiceClient("id", "secret").TextToSpeech("text");
    if (result.has_value()) {
      ADD_FAILURE() << "audio: " << *result;
      continue;
    }
    const std::string transport = "Post \"" + peer.BaseURL() + std::string(kSynthesisPath) + "\": ";
    if (c.cause.empty()) {
      EXPECT_FALSE(result.error().Text().empty());
      EXPECT_FALSE(result.error().Text().starts_with("Post ")) << result.error().Text();
    } else {
      EXPECT_EQ(result.error().Text(), transport + c.cause);
    }
  }
  // The same answer ended where it should is audio, also when the close marks the body's end.
  RawPeer whole(head + "\r\nmp3");
  Settings s = SettingsFor(cloud);
  s.TTSBaseURL = whole.BaseURL();
  ASSERT_TRUE(Configure(s).has_value());
  EXPECT_EQ(NewVoiceClient("id", "secret").TextToSpeech("text").value_or("(error)"), "mp3");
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
  const auto sent = SynthesisRequestsFor({"one", "two"});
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
