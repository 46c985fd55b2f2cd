// Texts spoken in pieces (SPEAKD_SPLIT=sentences) by the built speakd, with the fake cloud and the
// stand-in player: one piece synthesised ahead and no more, a piece that fails, the longest
// texts over HTTP and the broker, an alert that cuts a piece short and a stop.
#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness.h"
#include "hermes/messages.h"
#include "speechsdk/protocol.h"
#include "support/broker.h"
#include "support/fake_cloud.h"

namespace speakd::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using speechsdk::protocol::kSynthesisPath;
using testing::FakeAnswer;
using testing::FakeCloud;
using testing::FakeRequest;
using testing::Form;
using testing::PrivateBroker;
using testing::TestClient;

// Recognisable fake credentials of the real lengths (24 and 32 letters and digits).
constexpr std::string_view kApiKey = "PieceApiKeyFake012345678";
constexpr std::string_view kSecretKey = "PieceSecretKeyFake0123456789abcd";

// Sentences of more than 16 bytes each: every one is a piece of its own.
std::vector<std::string> Sentences(int n) {
  std::vector<std::string> pieces;
  for (int i = 1; i <= n; ++i) {
    pieces.push_back("This is sentence number " + std::to_string(i) + " of the text. ");
  }
  pieces.back().pop_back();  // no space at the end of the text
  return pieces;
}
std::string Joined(const std::vector<std::string>& pieces) {
  std::string text;
  for (const std::string& piece : pieces) text += piece;
  return text;
}

class PiecesTest : public ::testing::Test {
 protected:
  PiecesTest() {
    for (const char* sub : {"bin", "player", "work"}) fs::create_directory(Dir(sub));
    fs::create_symlink(FAKE_PLAYER_BINARY, Dir("bin/mplayer"));
    WriteFile(Dir("player/control"), "limit 60\n");
    // Each MP3 carries its text, so that a player run tells which piece it played.
    cloud.On(kSynthesisPath, [](const FakeRequest& r) {
      return FakeAnswer{.content_type = "audio/mp3", .body = "ID3 " + Form(r).at("tex")};
    });
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "speakd's standard output:\n"
                << ReadFile(Dir("stdout")) << "speakd's standard error:\n"
                << ReadFile(Dir("stderr"));
    }
  }

  std::string Dir(std::string_view sub) const { return dir.Path() + "/" + std::string(sub); }

  // speakd with pieces, and the settings given besides.
  void Start(const std::map<std::string, std::string>& settings = {}) {
    std::map<std::string, std::string> env = {{"SPEAKD_SPLIT", "sentences"}};
    for (const auto& [name, value] : settings) env[name] = value;
    auto started = StartSpeakd(SpeakdOptions({SPEAKD_BINARY, SPEAKD_EMULATOR, dir.Path(), kApiKey,
                                              kSecretKey, cloud.BaseURL(), cloud.CAFile()},
                                             env),
                               kStartWait);
    ASSERT_TRUE(started.has_value()) << started.error() << "\n" << ReadFile(Dir("stderr"));
    speakd.emplace(std::move(*started));
  }

  // The next player to start waits until Let(n).
  void Hold(int n) const {
    WriteFile(Dir("player/control"), "limit 60\nawait go-" + std::to_string(n) + "\n");
  }
  void Let(int n) const { WriteFile(Dir("player/go-" + std::to_string(n)), ""); }

  HttpConnection SendSpeak(std::string_view text, std::string_view query = "") {
    HttpConnection c = HttpConnection::Connect(speakd->port).value();
    EXPECT_TRUE(c.SendGet(SpeakTarget(text, query)));
    return c;
  }
  // "200 ok", "500 <error>", or why there was no answer.
  static std::string Answer(HttpConnection& c) {
    auto r = c.Receive(kAnswerWait);
    if (!r) return r.error();
    return std::to_string(r->status) + " " + r->body;
  }
  std::string Speak(std::string_view text) {
    HttpConnection c = SendSpeak(text);
    return Answer(c);
  }
  std::string Post(std::string_view path) {
    HttpConnection c = HttpConnection::Connect(speakd->port).value();
    EXPECT_TRUE(c.Send("POST " + std::string(path) +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"));
    return Answer(c);
  }

  int Runs() const {
    int n = 0;
    while (n < 1000 && Exists(Dir("player/run-" + std::to_string(n + 1) + "/argv"))) ++n;
    return n;
  }
  bool WaitForRun(int n) const {
    for (int i = 0; i < 4000 && Runs() < n; ++i) std::this_thread::sleep_for(milliseconds(5));
    return Runs() >= n;
  }
  // What each run played, the fake MP3's "ID3 " left out.
  std::vector<std::string> Played() const {
    std::vector<std::string> played;
    for (int n = 1; n <= Runs(); ++n) {
      const std::string content = ReadFile(Dir("player/run-" + std::to_string(n) + "/content"));
      played.push_back(content.starts_with("ID3 ") ? content.substr(4) : content);
    }
    return played;
  }
  // The texts of the synthesis requests, in the order they came.
  std::vector<std::string> Synthesised() const {
    std::vector<std::string> texts;
    for (const FakeRequest& r : cloud.RequestsTo(kSynthesisPath)) texts.push_back(Form(r).at("tex"));
    return texts;
  }
  bool WaitForSyntheses(std::size_t n) const {
    for (int i = 0; i < 4000 && Synthesised().size() < n; ++i) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    return Synthesised().size() >= n;
  }
  // The syntheses after a while in which one more would have come, had it been asked for.
  std::vector<std::string> SynthesisedAfterAWhile() const {
    std::this_thread::sleep_for(milliseconds(300));
    return Synthesised();
  }
  std::vector<std::string> RecordsWith(std::string_view part) const {
    std::vector<std::string> found;
    for (const std::string& r : Records(ReadFile(Dir("stderr")))) {
      if (r.find(part) != std::string::npos) found.push_back(r);
    }
    return found;
  }

  FakeCloud cloud;
  const TempDir dir = TempDir::Make("speakd-pieces-e2e").value();
  std::optional<Speakd> speakd;
};

// While piece k plays, piece k+1 has been asked for and piece k+2 not; one record of the text.
TEST_F(PiecesTest, OnePieceIsSynthesisedAheadAndNoMore) {
  const std::vector<std::string> pieces = Sentences(4);
  Start();
  Hold(1);
  HttpConnection caller = SendSpeak(Joined(pieces));
  for (int k = 1; k <= 4; ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(WaitForRun(k));
    const std::size_t asked = std::min<std::size_t>(k + 1, pieces.size());
    ASSERT_TRUE(WaitForSyntheses(asked));
    EXPECT_EQ(SynthesisedAfterAWhile(),
              std::vector<std::string>(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(asked)));
    EXPECT_EQ(Played().back(), pieces[static_cast<std::size_t>(k - 1)]);
    Hold(k + 1);
    Let(k);
  }
  EXPECT_EQ(Answer(caller), "200 ok");
  EXPECT_EQ(Played(), pieces);
  EXPECT_EQ(RecordsWith("tts content:"), std::vector<std::string>{Info("tts content: " + Joined(pieces))});
}

// Piece 3 of 5 refused by the cloud: pieces 1 and 2 were heard, 4 and 5 never asked for.
TEST_F(PiecesTest, APieceThatFailsEndsTheTextWithItsNumber) {
  const std::vector<std::string> pieces = Sentences(5);
  const std::string refusal = R"({"err_no":502,"err_msg":"busy"})";
  cloud.On(kSynthesisPath, [&](const FakeRequest& r) {
    const std::string text = Form(r).at("tex");
    if (text == pieces[2]) return FakeAnswer{.content_type = "application/json", .body = refusal};
    return FakeAnswer{.content_type = "audio/mp3", .body = "ID3 " + text};
  });
  Start();
  EXPECT_EQ(Speak(Joined(pieces)), "500 piece 3 of 5: 调用服务失败：" + refusal + "\n");
  EXPECT_EQ(Played(), (std::vector<std::string>{pieces[0], pieces[1]}));
  EXPECT_EQ(SynthesisedAfterAWhile(), (std::vector<std::string>{pieces[0], pieces[1], pieces[2]}));
  EXPECT_EQ(RecordsWith("sdk::TextToSpeech error:"),
            std::vector<std::string>{"level=error msg=\"sdk::TextToSpeech error: 调用服务失败：" +
                                     std::string(R"({\"err_no\":502,\"err_msg\":\"busy\"})") +
                                     " content: " + pieces[2] + "\""});
}

// Up to and including SPEAKD_MAX_TEXT bytes are spoken in pieces; one more byte is refused as a
// text too long for one synthesis is without pieces, unheard and without the cloud.
TEST_F(PiecesTest, TakesTextsUpToTheLimit) {
  Start({{"SPEAKD_MAX_TEXT", "2000"}});
  const std::string longest = std::string(1500, 'a') + ". " + std::string(498, 'b');
  EXPECT_EQ(Speak(longest), "200 ok");
  EXPECT_EQ(Played(), (std::vector<std::string>{std::string(1023, 'a'), std::string(477, 'a') + ". ",
                                                std::string(498, 'b')}));
  cloud.Clear();
  EXPECT_EQ(Speak(longest + "b"), "500 The input string is too long: over 2000 bytes\n");
  EXPECT_EQ(Synthesised(), std::vector<std::string>{});
  EXPECT_EQ(Runs(), 3);
}

// A long say on the broker is spoken whole in pieces and answered as usual; a text over
// SPEAKD_MAX_TEXT is refused naming the limit, on the Hermes topic and the board's own.
TEST_F(PiecesTest, ALongTextFromTheBroker) {
  auto broker = PrivateBroker::Start();
  ASSERT_TRUE(broker.has_value()) << broker.error();
  Start({{"SPEAKD_MQTT_URL", broker->Url()}, {"SPEAKD_SITE_ID", "kitchen"}});
  const auto subscribed = [&] { return !RecordsWith("mqtt: connected to").empty(); };
  for (int i = 0; i < 4000 && !subscribed(); ++i) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_TRUE(subscribed());
  auto client = TestClient::Connect(*broker);
  ASSERT_TRUE(client.has_value()) << client.error();
  const std::string finished(hermes::kSayFinishedTopic), error(hermes::kErrorTopic);
  for (const std::string& topic : {finished, error}) ASSERT_TRUE(client->Subscribe(topic));

  std::string text;
  for (int i = 0; text.size() < 3000; ++i) {
    text += "今天的第" + std::to_string(i) + "条新闻";
    for (int j = 0; j < 40; ++j) text += "很长";
    text += "。";
  }
  ASSERT_TRUE(client->Publish(std::string(hermes::kSayTopic), json{{"text", text}, {"id", "long"}}.dump()));
  EXPECT_EQ(client->Next(finished, kAnswerWait),
            R"({"id":"long","siteId":"kitchen","sessionId":null})");
  EXPECT_GT(Runs(), 3);
  std::string heard;
  for (const std::string& piece : Played()) heard += piece;
  EXPECT_EQ(heard, text);

  const std::string over(16385, 'a');
  ASSERT_TRUE(client->Publish(std::string(hermes::kSayTopic), json{{"text", over}, {"id", "over"}}.dump()));
  EXPECT_EQ(client->Next(error, kAnswerWait),
            R"({"error":"text is over 16384 bytes","siteId":"kitchen","id":"over"})");
  ASSERT_TRUE(client->Publish("speakd/kitchen/say", over));
  EXPECT_EQ(client->Next(error, kAnswerWait),
            R"({"error":"text is over 16384 bytes","siteId":"kitchen","id":null})");
  EXPECT_EQ(client->Next(error, milliseconds(0)), std::nullopt);
}

// An alert during piece 2 of 3 cuts it short; the text then goes on from piece 2, without the
// chime again, and its caller gets ok.
TEST_F(PiecesTest, AnAlertCutsAPieceShortAndTheTextGoesOnFromThatPiece) {
  const std::vector<std::string> pieces = Sentences(3);
  const std::string chime = Dir("chime.wav");
  WriteFile(chime, "RIFF chime");
  Start({{"SPEAKD_CHIME", chime}});
  Hold(1);
  HttpConnection normal = SendSpeak(Joined(pieces));
  for (int run = 1; run <= 2; ++run) {  // the chime, piece 1
    ASSERT_TRUE(WaitForRun(run));
    Hold(run + 1);
    Let(run);
  }
  ASSERT_TRUE(WaitForRun(3));  // piece 2
  Hold(4);
  HttpConnection alert = SendSpeak("Smoke in the kitchen, leave now.", "priority=alert");
  for (int run = 4; run <= 7; ++run) {  // the alert's chime and text, pieces 2 and 3
    ASSERT_TRUE(WaitForRun(run)) << run;
    Hold(run + 1);
    Let(run);
  }
  EXPECT_EQ(Answer(alert), "200 ok");
  EXPECT_EQ(Answer(normal), "200 ok");
  EXPECT_EQ(Played(), (std::vector<std::string>{"RIFF chime", pieces[0], pieces[1], "RIFF chime",
                                                "Smoke in the kitchen, leave now.", pieces[1],
                                                pieces[2]}));
  EXPECT_EQ(Synthesised(), (std::vector<std::string>{pieces[0], pieces[1], pieces[2],
                                                     "Smoke in the kitchen, leave now.", pieces[1],
                                                     pieces[2]}));
  EXPECT_EQ(RecordsWith("tts content:").size(), 2u);
  EXPECT_EQ(RecordsWith("tts interrupted:"),
            std::vector<std::string>{Info("tts interrupted: " + Joined(pieces))});
}

// A stop during piece 2 ends the text: piece 3, made meanwhile, is never played, and the next
// text is spoken as usual.
TEST_F(PiecesTest, AStopStopsTheRestOfThePieces) {
  const std::vector<std::string> pieces = Sentences(3);
  Start();
  Hold(1);
  HttpConnection caller = SendSpeak(Joined(pieces));
  ASSERT_TRUE(WaitForRun(1));
  Hold(2);
  Let(1);
  ASSERT_TRUE(WaitForRun(2));
  ASSERT_TRUE(WaitForSyntheses(3));
  EXPECT_EQ(Post("/stop"), R"(200 {"stopped":1,"cancelled":0})");
  EXPECT_EQ(Answer(caller), "409 stopped\n");
  const std::string file = Lines(ReadFile(Dir("player/run-2/argv"))).at(1);
  EXPECT_FALSE(Exists(file)) << file;

  WriteFile(Dir("player/control"), "limit 60\n");
  EXPECT_EQ(Speak("After the stop, this is spoken."), "200 ok");
  EXPECT_EQ(Played(), (std::vector<std::string>{pieces[0], pieces[1], "After the stop, this is spoken."}));
}

}  // namespace
}  // namespace speakd::e2e
