#include "speaker/speaker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "speechsdk/protocol.h"
#include "speechsdk/settings.h"
#include "support/fake_cloud.h"
#include "support/stderr_capture.h"
#include "util/file.h"
#include "util/temp_dir.h"

namespace speakd {
namespace {

namespace fs = std::filesystem;
using speechsdk::protocol::kSynthesisPath;
using testing::FakeAnswer;
using testing::FakeCloud;
using testing::FakeRequest;
using testing::Form;

// The Speaker against the fake cloud and with the stand-in player as mplayer. Each synthesis's
// audio carries its text, so a played file tells whose it was.
class SpeakerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
      unsetenv(name);
    }
    speechsdk::Settings s;
    s.TokenBaseURL = s.TTSBaseURL = s.ASRBaseURL = cloud.BaseURL();
    s.CAFile = cloud.CAFile();
    ASSERT_TRUE(speechsdk::Configure(s).has_value());
    cloud.On(kSynthesisPath, [](const FakeRequest& r) {
      return FakeAnswer{.content_type = "audio/mp3", .body = "ID3 " + Form(r).at("tex")};
    });
    fs::create_directory(dir / "bin");
    fs::create_directory(dir / "runs");
    fs::create_symlink(FAKE_PLAYER_BINARY, dir / "bin/mplayer");
    if (const char* p = std::getenv("PATH")) saved_path = p;
    setenv("PATH", (dir / "bin").c_str(), 1);
    setenv("FAKE_PLAYER_DIR", (dir / "runs").c_str(), 1);
    Control("");
  }
  void TearDown() override {
    unsetenv("FAKE_PLAYER_DIR");
    setenv("PATH", saved_path.c_str(), 1);
    (void)speechsdk::Configure(speechsdk::Settings{});
  }

  void Control(const std::string& instructions) const {
    std::ofstream(dir / "runs/control") << "limit 60\n" << instructions;
  }
  std::string RunFile(int n, const char* name) const {
    return util::ReadFile(dir / ("runs/run-" + std::to_string(n) + "/" + name)).value_or("");
  }
  int Runs() const {
    int n = 0;
    while (n < 100 && fs::exists(dir / ("runs/run-" + std::to_string(n + 1) + "/argv"))) ++n;
    return n;
  }
  // The error's kind and text, or "" for success.
  static std::string Outcome(const speakd::Outcome& said) {
    if (said) return "";
    static constexpr const char* kKinds[] = {"caller", "cloud", "machine", "stopped"};
    return std::string(kKinds[static_cast<int>(said.error().kind)]) + ": " + said.error().text;
  }

  FakeCloud cloud;
  const util::TempDir dir = util::TempDir::Make("speakd-say-test").value();
  std::string saved_path;
  speechsdk::voice::VoiceClient client = speechsdk::voice::NewVoiceClient("key", "secret");
};

TEST_F(SpeakerTest, SpeaksInTheVoiceGivenAndTellsTheErrorAndItsKind) {
  const std::string too_long(speechsdk::protocol::kMaxTextBytes, 'a');
  const FakeAnswer refusal{.content_type = "application/json",
                           .body = R"({"err_no":500,"err_msg":"not supported"})"};
  const struct {
    const char* name;
    std::string text;
    bool refuse = false;       // the cloud refuses the synthesis
    std::string control = "";  // the player's instructions
    std::string error = "";    // empty: spoken
    std::size_t syntheses = 1;
    int runs = 1;
  } cases[] = {
      {.name = "spoken", .text = "hello", .syntheses = 1, .runs = 1},
      {.name = "refused by the cloud",
       .text = "hello",
       .refuse = true,
       .error = R"(cloud: 调用服务失败：{"err_no":500,"err_msg":"not supported"})",
       .syntheses = 1,
       .runs = 0},
      {.name = "too long",
       .text = too_long,
       .error = "caller: The input string is too long",
       .syntheses = 0,
       .runs = 0},
      {.name = "the player fails",
       .text = "hello",
       .control = "exit 3\n",
       .error = "machine: exit status 3",
       .syntheses = 1,
       .runs = 1},
  };
  const SpeakerVoice voice{.person = 4, .speed = 7};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "runs");
    fs::create_directory(dir / "runs");
    Control(c.control);
    cloud.Clear();
    if (c.refuse) cloud.On(kSynthesisPath, [&](const FakeRequest&) { return refusal; });

    Speaker speaker(client);
    EXPECT_EQ(Outcome(speaker.Speak(c.text, voice)), c.error);

    const auto syntheses = cloud.RequestsTo(kSynthesisPath);
    ASSERT_EQ(syntheses.size(), c.syntheses);
    if (!syntheses.empty()) {
      const auto form = Form(syntheses[0]);
      EXPECT_EQ(form.at("tex"), c.text);
      EXPECT_EQ(form.at("per") + " " + form.at("spd") + " " + form.at("pit"), "4 7 5");
    }
    ASSERT_EQ(Runs(), c.runs);
    if (c.runs == 1) {
      EXPECT_EQ(RunFile(1, "content"), "ID3 " + c.text);
      std::istringstream argv(RunFile(1, "argv"));
      std::string program, file;
      std::getline(argv, program);
      std::getline(argv, file);
      EXPECT_TRUE(file.starts_with("/tmp/")) << file;
      EXPECT_FALSE(fs::exists(file)) << "the file is removed when Speak returns";
    }
    if (c.refuse) {
      cloud.On(kSynthesisPath, [](const FakeRequest& r) {
        return FakeAnswer{.content_type = "audio/mp3", .body = "ID3 " + Form(r).at("tex")};
      });
    }
  }
}

// Texts from several threads are played one after the other, each file gone before the next
// player starts.
TEST_F(SpeakerTest, TextsFromSeveralThreadsNeverOverlap) {
  Control("sleep 50\n");
  Speaker speaker(client);
  std::vector<std::string> outcomes(3, "not said");
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    callers.emplace_back(
        [&, i] { outcomes[i] = Outcome(speaker.Speak("text " + std::to_string(i), {})); });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(outcomes, std::vector<std::string>(3, ""));

  ASSERT_EQ(Runs(), 3);
  std::vector<std::string> played;
  for (int n = 1; n <= 3; ++n) played.push_back(RunFile(n, "content"));
  std::sort(played.begin(), played.end());
  EXPECT_EQ(played, (std::vector<std::string>{"ID3 text 0", "ID3 text 1", "ID3 text 2"}));
  for (int n = 2; n <= 3; ++n) {
    EXPECT_GE(std::stoll(RunFile(n, "start")), std::stoll(RunFile(n - 1, "end"))) << n;
    std::string earlier;
    for (int m = 1; m < n; ++m) earlier += std::to_string(m) + " absent\n";
    EXPECT_EQ(RunFile(n, "earlier"), earlier) << n;
  }
}

// With a phrase cache, a text is synthesised once and stored under the key the cache of earlier
// versions gave it (so their entries still play), then played from there without the cloud.
TEST_F(SpeakerTest, KeepsSynthesesUnderTheirEarlierKeys) {
  auto cache = PhraseCache::Open(dir / "cache", kDefaultCacheMax);
  ASSERT_TRUE(cache.has_value()) << cache.error();
  Speaker speaker(client);
  speaker.UseCache(std::move(*cache));
  const struct {
    SpeakerVoice voice;
    const char* key;
  } cases[] = {
      {{}, "dc273e2b86ceb58339c95f8df1c11c56a3d2cabd9822101e97a05f1bb3f1d081"},
      // The default speed given is the same audio, and the same entry.
      {{.speed = 5}, "dc273e2b86ceb58339c95f8df1c11c56a3d2cabd9822101e97a05f1bb3f1d081"},
      {{.person = 4, .speed = 7}, "5edae77b8aa57e6943c54ebd036b36bae548f33f560a6f3886b6713b4a9a3997"},
  };
  std::size_t syntheses = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(Outcome(speaker.Speak("hello", c.voice)), "");
    EXPECT_TRUE(fs::exists(dir / ("cache/" + std::string(c.key) + ".phrase")));
    EXPECT_EQ(Outcome(speaker.Speak("hello", c.voice)), "");
    syntheses = std::max(syntheses, cloud.RequestsTo(kSynthesisPath).size());
  }
  EXPECT_EQ(syntheses, 2u);
  EXPECT_EQ(Runs(), 6);
}

// A stop ends the text being played as its time limit would, and fails the texts behind it at
// once, without the cloud; AwaitIdle returns once the played file is gone.
TEST_F(SpeakerTest, AStopEndsThePlayerAndFailsTheTextsBehindIt) {
  Control("sleep 60000\n");
  Speaker speaker(client);
  std::string first = "not said", second = "not said";
  std::thread playing([&] { first = Outcome(speaker.Speak("played", {})); });
  for (int i = 0; i < 2000 && Runs() < 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(Runs(), 1);
  std::thread waiting([&] { second = Outcome(speaker.Speak("waiting", {})); });
  speaker.Stop();
  speaker.AwaitIdle();
  std::istringstream argv(RunFile(1, "argv"));
  std::string program, file;
  std::getline(argv, program);
  std::getline(argv, file);
  EXPECT_FALSE(fs::exists(file)) << file;
  playing.join();
  waiting.join();
  EXPECT_EQ(first, "stopped: mplayer was stopped");
  const std::string stopping = "stopped: " + std::string(Speaker::kStoppingText);
  EXPECT_EQ(second, stopping);
  EXPECT_EQ(Outcome(speaker.Speak("after", {})), stopping);
  EXPECT_EQ(cloud.RequestsTo(kSynthesisPath).size(), 1u);
  EXPECT_EQ(Runs(), 1);
}

// The queue's road, with players that wait for the test: each one runs until runs/release exists.
class SpeakerQueueTest : public SpeakerTest {
 protected:
  void SetUp() override {
    SpeakerTest::SetUp();
    Control("await release\n");
  }
  void Release() const { std::ofstream(dir / "runs/release") << ""; }
  // Waits (at most 10 s) until done() holds; its value then.
  template <typename F>
  static bool WaitUntil(F done) {
    for (int i = 0; i < 2000 && !done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }
  // The text the run played ("" for none), the synthesis's "ID3 " left out.
  std::string Played(int n) const {
    const std::string content = RunFile(n, "content");
    return content.starts_with("ID3 ") ? content.substr(4) : content;
  }
  std::vector<std::string> AllPlayed() const {
    std::vector<std::string> played;
    for (int n = 1; n <= Runs(); ++n) played.push_back(Played(n));
    return played;
  }
  static std::vector<std::string> WaitingTexts(const QueueStatus& status) {
    std::vector<std::string> texts;
    for (const QueueEntry& e : status.waiting) texts.push_back(e.text);
    return texts;
  }
  static std::string SpeakingText(const QueueStatus& status) {
    return status.speaking ? status.speaking->text : "";
  }

  // Every outcome told, "TEXT: " and the kind and text of its error ("TEXT: ok"), in the order
  // told.
  struct Outcomes {
    Done For(const std::string& text) {
      return [this, text](speakd::Outcome outcome) {
        const std::lock_guard lock(m);
        told.push_back(text + ": " + Told(outcome));
      };
    }
    std::vector<std::string> Wait(std::size_t n) {
      WaitUntil([&] {
        const std::lock_guard lock(m);
        return told.size() >= n;
      });
      const std::lock_guard lock(m);
      return told;
    }
    std::mutex m;
    std::vector<std::string> told;
  };
  template <typename Value>
  static std::string Told(const std::expected<Value, SpeakError>& outcome) {
    if constexpr (std::is_same_v<Value, Spoken>) {
      if (outcome && outcome->fallback) return "ok by the local voice";
    }
    if (outcome) return "ok";
    static constexpr const char* kKinds[] = {"caller",    "cloud", "machine", "stopped",
                                             "withdrawn", "busy",  "full"};
    return std::string(kKinds[static_cast<int>(outcome.error().kind)]) + " " + outcome.error().text;
  }
  static Announcement Text(std::string text, Priority priority = Priority::normal) {
    return Announcement{.text = std::move(text), .voice = {}, .priority = priority};
  }
};

// Callers of Speak are spoken in the order they were taken, whichever thread runs first.
TEST_F(SpeakerQueueTest, SpeaksCallersInTheOrderTheyWereTaken) {
  Speaker speaker(client);
  Outcomes told;
  ASSERT_TRUE(speaker.Submit(Text("head"), told.For("head")));
  ASSERT_TRUE(WaitUntil([&] { return Runs() == 1; }));
  constexpr int kCallers = 30;
  std::vector<std::string> outcomes(kCallers, "not said");
  std::vector<std::thread> callers;
  std::vector<std::string> order;
  for (int i = 0; i < kCallers; ++i) {
    order.push_back("text " + std::to_string(i));
    callers.emplace_back([&, i] {
      outcomes[static_cast<std::size_t>(i)] =
          Told(speaker.Speak(order[static_cast<std::size_t>(i)], {}));
    });
    ASSERT_TRUE(WaitUntil([&] { return speaker.Status().waiting.size() == order.size(); })) << i;
  }
  const QueueStatus waiting = speaker.Status();
  EXPECT_EQ(SpeakingText(waiting), "head");
  EXPECT_EQ(WaitingTexts(waiting), order);
  Release();
  for (auto& t : callers) t.join();
  EXPECT_EQ(outcomes, std::vector<std::string>(kCallers, "ok"));
  EXPECT_EQ(told.Wait(1), std::vector<std::string>{"head: ok"});
  order.insert(order.begin(), "head");
  EXPECT_EQ(AllPlayed(), order);
  const QueueStatus after = speaker.Status();
  EXPECT_FALSE(after.speaking.has_value());
  EXPECT_EQ(after.spoken, std::uint64_t{kCallers + 1});
  EXPECT_EQ(after.failed, 0u);
}

// An alert stops the normal text being played (its file removed) and goes first; the normal text
// is spoken again whole afterwards and its caller told ok. An alert does not interrupt an alert.
TEST_F(SpeakerQueueTest, AnAlertInterruptsANormalTextWhichIsSpokenAgainWhole) {
  testing::StderrCapture records;
  Speaker speaker(client);
  Outcomes told;
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(speaker.Submit(Text("dinner"), told.For("dinner")));
  ASSERT_TRUE(WaitUntil([&] { return Runs() == 1; }));
  const QueueStatus first = speaker.Status();
  ASSERT_TRUE(first.speaking.has_value());
  EXPECT_EQ(first.speaking->text, "dinner");
  EXPECT_EQ(first.speaking->priority, Priority::normal);
  EXPECT_GE(first.speaking->since, before);
  EXPECT_LE(first.speaking->since, std::chrono::system_clock::now());

  ASSERT_TRUE(speaker.Submit(Text("fire", Priority::alert), told.For("fire")));
  ASSERT_TRUE(WaitUntil([&] { return Runs() == 2; }));
  EXPECT_EQ(Played(2), "fire");
  EXPECT_EQ(RunFile(2, "earlier"), "1 absent\n") << "the interrupted text's file is gone";
  ASSERT_TRUE(speaker.Submit(Text("flood", Priority::alert), told.For("flood")));
  ASSERT_TRUE(speaker.Submit(Text("later"), told.For("later")));
  const QueueStatus during = speaker.Status();
  EXPECT_EQ(SpeakingText(during), "fire");
  EXPECT_EQ(during.speaking->priority, Priority::alert);
  EXPECT_EQ(WaitingTexts(during), (std::vector<std::string>{"flood", "dinner", "later"}));

  Release();
  EXPECT_EQ(told.Wait(4),
            (std::vector<std::string>{"fire: ok", "flood: ok", "dinner: ok", "later: ok"}));
  EXPECT_EQ(AllPlayed(), (std::vector<std::string>{"dinner", "fire", "flood", "dinner", "later"}));
  EXPECT_EQ(RunFile(1, "end"), "") << "the interrupted player was ended";
  EXPECT_NE(RunFile(2, "end"), "") << "the first alert played to its end";
  EXPECT_EQ(speaker.Status().spoken, 4u);
  const std::string log = records.Take();
  EXPECT_NE(log.find("tts interrupted: dinner"), std::string::npos) << log;
  EXPECT_EQ(log.find("play error:"), std::string::npos) << log;
}

// A low text is refused at once while anything is spoken or waits, without the cloud, and spoken
// when the road is idle.
TEST_F(SpeakerQueueTest, ALowTextIsRefusedWhileBusy) {
  Speaker speaker(client);
  Outcomes told;
  ASSERT_TRUE(speaker.Submit(Text("busy"), told.For("busy")));
  ASSERT_TRUE(WaitUntil([&] { return Runs() == 1; }));
  EXPECT_EQ(Told(speaker.Speak(Text("quiet", Priority::low))),
            "busy busy: another text is being spoken");
  EXPECT_EQ(cloud.RequestsTo(kSynthesisPath).size(), 1u);
  Release();
  EXPECT_EQ(told.Wait(1), std::vector<std::string>{"busy: ok"});
  EXPECT_EQ(Told(speaker.Speak(Text("quiet", Priority::low))), "ok");
  EXPECT_EQ(AllPlayed(), (std::vector<std::string>{"busy", "quiet"}));
}

// StopCurrent ends the text being played and the next one goes on; Clear ends the current text and
// drops every waiting one. Each is recorded with its text, and nothing stopped is recorded as the
// player's error.
TEST_F(SpeakerQueueTest, StopAndClearEndTheirTextsWithTheirOutcomesAndRecords) {
  testing::StderrCapture records;
  Speaker speaker(client);
  Outcomes told;
  for (const char* text : {"one", "two", "three", "four"}) {
    ASSERT_TRUE(speaker.Submit(Text(text), told.For(text)));
  }
  ASSERT_TRUE(WaitUntil([&] { return Runs() == 1; }));
  const StopCounts stopped = speaker.StopCurrent();
  EXPECT_EQ(stopped.stopped, 1);
  EXPECT_EQ(stopped.cancelled, 0);
  EXPECT_EQ(told.Wait(1), std::vector<std::string>{"one: withdrawn stopped"});
  ASSERT_TRUE(WaitUntil([&] { return Runs() == 2; }));
  EXPECT_EQ(RunFile(2, "earlier"), "1 absent\n");
  const QueueStatus during = speaker.Status();
  EXPECT_EQ(SpeakingText(during), "two");
  EXPECT_EQ(WaitingTexts(during), (std::vector<std::string>{"three", "four"}));

  const StopCounts cleared = speaker.Clear();
  EXPECT_EQ(cleared.stopped, 1);
  EXPECT_EQ(cleared.cancelled, 2);
  auto outcomes = told.Wait(4);
  std::sort(outcomes.begin() + 1, outcomes.end());
  EXPECT_EQ(outcomes,
            (std::vector<std::string>{"one: withdrawn stopped", "four: withdrawn cancelled",
                                      "three: withdrawn cancelled", "two: withdrawn stopped"}));
  ASSERT_TRUE(WaitUntil([&] { return !speaker.Status().speaking.has_value(); }));
  for (const StopCounts idle : {speaker.StopCurrent(), speaker.Clear()}) {
    EXPECT_EQ(idle.stopped, 0);
    EXPECT_EQ(idle.cancelled, 0);
  }
  const QueueStatus after = speaker.Status();
  EXPECT_EQ(after.spoken, 0u);
  EXPECT_EQ(after.failed, 4u);
  EXPECT_TRUE(after.waiting.empty());
  EXPECT_EQ(Runs(), 2);
  EXPECT_EQ(cloud.RequestsTo(kSynthesisPath).size(), 2u);

  std::istringstream argv(RunFile(2, "argv"));
  std::string program, file;
  std::getline(argv, program);
  std::getline(argv, file);
  EXPECT_FALSE(fs::exists(file)) << file;
  const std::string log = records.Take();
  for (const char* record :
       {"tts stopped: one", "tts stopped: two", "tts cancelled: three", "tts cancelled: four"}) {
    EXPECT_NE(log.find(record), std::string::npos) << record << "\n" << log;
  }
  EXPECT_EQ(log.find("play error:"), std::string::npos) << log;
}

// A synthesis under way when its text is stopped or interrupted is abandoned: no player for it.
// An interrupted one is synthesised again after the alert.
TEST_F(SpeakerQueueTest, ASynthesisUnderWayIsAbandonedForAStopOrAnAlert) {
  Release();
  cloud.On(kSynthesisPath, [](const FakeRequest& r) {
    const std::string text = Form(r).at("tex");
    return FakeAnswer{.content_type = "audio/mp3",
                      .body = "ID3 " + text,
                      .delay = std::chrono::milliseconds(text == "slow" ? 300 : 0)};
  });
  for (const bool alert : {false, true}) {
    SCOPED_TRACE(alert ? "alert" : "stop");
    cloud.Clear();
    fs::remove_all(dir / "runs");
    fs::create_directory(dir / "runs");
    Control("");
    Speaker speaker(client);
    Outcomes told;
    ASSERT_TRUE(speaker.Submit(Text("slow"), told.For("slow")));
    ASSERT_TRUE(WaitUntil([&] { return cloud.RequestsTo(kSynthesisPath).size() == 1; }));
    if (alert) {
      ASSERT_TRUE(speaker.Submit(Text("fire", Priority::alert), told.For("fire")));
      EXPECT_EQ(told.Wait(2), (std::vector<std::string>{"fire: ok", "slow: ok"}));
      EXPECT_EQ(AllPlayed(), (std::vector<std::string>{"fire", "slow"}));
      EXPECT_EQ(cloud.RequestsTo(kSynthesisPath).size(), 3u);
    } else {
      EXPECT_EQ(speaker.StopCurrent().stopped, 1);
      EXPECT_EQ(told.Wait(1), std::vector<std::string>{"slow: withdrawn stopped"});
      EXPECT_EQ(Runs(), 0);
    }
  }
}

// At most kMaxWaiting texts wait: one more is refused at once, an alert too. A clear drops them
// all.
TEST_F(SpeakerQueueTest, RefusesATextBeyondTheMostThatMayWait) {
  testing::StderrCapture records;  // ten thousand records of the clear
  Speaker speaker(client);
  Outcomes told;
  ASSERT_TRUE(speaker.Submit(Text("playing"), told.For("playing")));
  ASSERT_TRUE(WaitUntil([&] { return Runs() == 1; }));
  std::mutex m;
  std::size_t cancelled = 0;
  const Done count = [&](speakd::Outcome outcome) {
    const std::lock_guard lock(m);
    if (!outcome && outcome.error().text == kCancelledText) ++cancelled;
  };
  // Half of them without a callback: nobody to tell.
  for (std::size_t i = 0; i < kMaxWaiting; ++i) {
    ASSERT_TRUE(speaker.Submit(Text("waiting"), i % 2 == 0 ? count : Done{})) << i;
  }
  EXPECT_EQ(Told(speaker.Submit(Text("one more"), told.For("one more"))),
            "full too many texts waiting");
  EXPECT_EQ(Told(speaker.Submit(Text("alert", Priority::alert), told.For("alert"))),
            "full too many texts waiting");
  EXPECT_EQ(speaker.Status().waiting.size(), kMaxWaiting);
  const StopCounts cleared = speaker.Clear();
  EXPECT_EQ(cleared.stopped, 1);
  EXPECT_EQ(cleared.cancelled, static_cast<int>(kMaxWaiting));
  EXPECT_EQ(told.Wait(1), std::vector<std::string>{"playing: withdrawn stopped"});
  EXPECT_TRUE(WaitUntil([&] {
    const std::lock_guard lock(m);
    return cancelled == kMaxWaiting / 2;
  }));
  EXPECT_EQ(Runs(), 1);
}

// The chime starts with the text's synthesis and the text is played once both have ended; a text
// from the cache gets it too, a text that asks for none goes without, and a chime that fails is
// recorded while its text is still spoken.
TEST_F(SpeakerQueueTest, TheChimeSoundsWhileTheTextIsMade) {
  Release();
  const fs::path chime = dir / "chime.wav";
  std::ofstream(chime) << "RIFF chime";
  cloud.On(kSynthesisPath, [](const FakeRequest& r) {
    return FakeAnswer{.content_type = "audio/mp3",
                      .body = "ID3 " + Form(r).at("tex"),
                      .delay = std::chrono::milliseconds(300)};
  });
  const std::string failed = "say Failed to open " + chime.string() + ".\n";
  const struct {
    const char* name;
    bool chime = true;
    bool twice = false;  // a second time, from the cache
    std::string control = "";
    std::vector<std::string> played;
    std::string record = "";
  } cases[] = {
      {.name = "chime", .played = {"RIFF chime", "hello"}},
      {.name = "none asked for", .chime = false, .played = {"hello"}},
      {.name = "from the cache",
       .twice = true,
       .played = {"RIFF chime", "hello", "RIFF chime", "hello"}},
      {.name = "failing chime",
       .control = failed,
       .played = {"RIFF chime", "hello"},
       .record = "chime error: mplayer: Failed to open " + chime.string() + "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "runs");
    fs::create_directory(dir / "runs");
    Control(c.control);
    cloud.Clear();
    testing::StderrCapture records;
    Speaker speaker(client);
    speaker.UseChime(chime.string());
    const fs::path cache_dir = dir / (std::string("cache-") + c.name);
    if (c.twice) speaker.UseCache(PhraseCache::Open(cache_dir, kDefaultCacheMax).value());
    Announcement a = Text("hello");
    a.chime = c.chime;
    EXPECT_EQ(Told(speaker.Speak(a)), "ok");
    if (c.twice) {
      EXPECT_EQ(Told(speaker.Speak(a)), "ok");
    }
    EXPECT_EQ(AllPlayed(), c.played);
    EXPECT_EQ(cloud.RequestsTo(kSynthesisPath).size(), 1u);
    if (c.chime) {
      // The chime began before the cloud's answer came, the text after both had ended.
      const long long chime_start = std::stoll(RunFile(1, "start"));
      const long long chime_end = std::stoll(RunFile(1, "end"));
      const long long text_start = std::stoll(RunFile(2, "start"));
      EXPECT_GE(text_start, chime_end);
      EXPECT_GE(text_start - chime_start, 250'000'000LL);
    }
    const std::string log = records.Take();
    if (c.record.empty()) {
      EXPECT_EQ(log.find("chime error:"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.record), std::string::npos) << log;
    }
  }
}

// An alert during a normal text's chime stops the chime, unrecorded; the normal text is spoken
// again, chime and all, after the alert.
TEST_F(SpeakerQueueTest, AnAlertInterruptsAChime) {
  const fs::path chime = dir / "chime.wav";
  std::ofstream(chime) << "RIFF chime";
  testing::StderrCapture records;
  Speaker speaker(client);
  speaker.UseChime(chime.string());
  Outcomes told;
  ASSERT_TRUE(speaker.Submit(Text("dinner"), told.For("dinner")));
  ASSERT_TRUE(WaitUntil([&] { return Runs() == 1; }));
  ASSERT_TRUE(speaker.Submit(Text("fire", Priority::alert), told.For("fire")));
  ASSERT_TRUE(WaitUntil([&] { return Runs() == 2; }));
  EXPECT_EQ(RunFile(1, "end"), "") << "the chime was stopped";
  Release();
  EXPECT_EQ(told.Wait(2), (std::vector<std::string>{"fire: ok", "dinner: ok"}));
  EXPECT_EQ(AllPlayed(),
            (std::vector<std::string>{"RIFF chime", "RIFF chime", "fire", "RIFF chime", "dinner"}));
  const std::string log = records.Take();
  EXPECT_EQ(log.find("chime error:"), std::string::npos) << log;
}

// In pieces: the chime once, before the first; each piece synthesised and kept in the cache on
// its own, and played from there the second time; a piece of white space only passed over; a
// text over the limit refused as too long, before the chime and without the cloud.
TEST_F(SpeakerQueueTest, SpeaksATextInPiecesWithOneChimeAndTheCacheForEach) {
  Release();
  const fs::path chime = dir / "chime.wav";
  std::ofstream(chime) << "RIFF chime";
  testing::StderrCapture records;
  Speaker speaker(client);
  speaker.UseChime(chime.string());
  speaker.UseCache(PhraseCache::Open(dir / "cache", kDefaultCacheMax).value());
  speaker.UsePieces(5000);
  const std::vector<std::string> pieces = {"The first sentence is here. ",
                                           "The second one follows it. ", "And a third one ends it."};
  const std::string text = pieces[0] + pieces[1] + pieces[2];
  const auto synthesised = [&] {
    std::vector<std::string> texts;
    for (const FakeRequest& r : cloud.RequestsTo(kSynthesisPath)) texts.push_back(Form(r).at("tex"));
    return texts;
  };

  EXPECT_EQ(Told(speaker.Speak(Text(text))), "ok");
  EXPECT_EQ(synthesised(), pieces);
  EXPECT_EQ(Told(speaker.Speak(Text(text))), "ok");
  EXPECT_EQ(synthesised(), pieces) << "the second time from the cache";
  const std::vector<std::string> once = {"RIFF chime", pieces[0], pieces[1], pieces[2]};
  std::vector<std::string> played = once;
  played.insert(played.end(), once.begin(), once.end());
  EXPECT_EQ(AllPlayed(), played);

  // 3000 spaces: cut into pieces of 1023 bytes, the middle one of nothing else.
  const std::string first = "Hello there, this is one. " + std::string(997, ' ');
  const std::string last = std::string(980, ' ') + "And this is two, the end.";
  cloud.Clear();
  EXPECT_EQ(Told(speaker.Speak(Text(first + std::string(1023, ' ') + last))), "ok");
  EXPECT_EQ(synthesised(), (std::vector<std::string>{first, last}));
  played.insert(played.end(), {"RIFF chime", first, last});
  EXPECT_EQ(AllPlayed(), played);

  cloud.Clear();
  const std::string too_long(5001, 'a');
  EXPECT_EQ(Told(speaker.Speak(Text(too_long))),
            "caller The input string is too long: over 5000 bytes");
  EXPECT_EQ(synthesised(), std::vector<std::string>{});
  EXPECT_EQ(AllPlayed(), played) << "no chime either";
  const std::string log = records.Take();
  EXPECT_NE(log.find("sdk::TextToSpeech error: The input string is too long: over 5000 bytes "
                     "content: aaaa"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("chime error:"), std::string::npos) << log;
}

// The local voice of a cloud that refuses "dinner": a script that holds its WAV back until
// runs/go exists, so that a text can be stopped or interrupted while it is made.
class SpeakerFallbackTest : public SpeakerQueueTest {
 protected:
  void SetUp() override {
    SpeakerQueueTest::SetUp();
    Release();
    const FakeAnswer refusal{.content_type = "application/json",
                             .body = R"({"err_no":502,"err_msg":"backend unavailable"})"};
    cloud.On(kSynthesisPath, [refusal](const FakeRequest& r) {
      const std::string text = Form(r).at("tex");
      if (text == "dinner") return refusal;
      return FakeAnswer{.content_type = "audio/mp3", .body = "ID3 " + text};
    });
    std::ofstream(dir / "voice.wav") << std::string("RIFF\x24\x00\x00\x00WAVEfmt \x10\x00\x00\x00"
                                                    "\x01\x00\x01\x00\x22\x56\x00\x00"
                                                    "\x44\xac\x00\x00\x02\x00\x10\x00"
                                                    "data\x00\x00\x00\x00", 44);
    const std::string script = dir / "espeak-ng";
    std::ofstream(script) << "#!/bin/sh\nPATH=/usr/bin:/bin\ncat >/dev/null\n"
                          << "echo x >> " << (dir / "voice-runs") << "\n"
                          << "while [ ! -e " << (dir / "runs/go") << " ]; do sleep 0.01; done\n"
                          << "cat " << (dir / "voice.wav") << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  LocalVoice Voice() const { return LocalVoice(dir / "espeak-ng", "espeak-ng"); }
  int VoiceRuns() const {
    return static_cast<int>(util::ReadFile(dir / "voice-runs").value_or("").size() / 2);
  }
  void Go() const { std::ofstream(dir / "runs/go") << ""; }
};

// An alert while the local voice makes a text stops it; the text goes back and is made again,
// and spoken, after the alert. A stop ends it as the caller's stop, with no record of a failure.
TEST_F(SpeakerFallbackTest, AStopOrAnAlertEndsTheLocalVoice) {
  testing::StderrCapture records;
  Speaker speaker(client);
  speaker.UseFallback(Voice());
  Outcomes told;
  ASSERT_TRUE(speaker.Submit(Text("dinner"), told.For("dinner")));
  ASSERT_TRUE(WaitUntil([&] { return VoiceRuns() == 1; }));
  ASSERT_TRUE(speaker.Submit(Text("fire", Priority::alert), told.For("fire")));
  EXPECT_EQ(told.Wait(1), std::vector<std::string>{"fire: ok"});
  ASSERT_TRUE(WaitUntil([&] { return VoiceRuns() == 2; }));
  Go();
  EXPECT_EQ(told.Wait(2),
            (std::vector<std::string>{"fire: ok", "dinner: ok by the local voice"}));
  ASSERT_EQ(Runs(), 2);
  EXPECT_EQ(Played(1), "fire");
  EXPECT_EQ(RunFile(2, "content").substr(0, 4), "RIFF");
  EXPECT_TRUE(RunFile(2, "argv").ends_with(".wav\n")) << RunFile(2, "argv");
  const QueueStatus after = speaker.Status();
  EXPECT_EQ(after.spoken, 2u);
  EXPECT_EQ(after.fallbacks, std::optional<std::uint64_t>(1));

  fs::remove(dir / "runs/go");
  ASSERT_TRUE(speaker.Submit(Text("dinner"), told.For("dinner again")));
  ASSERT_TRUE(WaitUntil([&] { return VoiceRuns() == 3; }));
  EXPECT_EQ(speaker.StopCurrent().stopped, 1);
  EXPECT_EQ(told.Wait(3).back(), "dinner again: withdrawn stopped");
  EXPECT_EQ(Runs(), 2);
  EXPECT_EQ(speaker.Status().fallbacks, std::optional<std::uint64_t>(1));
  const std::string log = records.Take();
  EXPECT_EQ(log.find("tts fallback error:"), std::string::npos) << log;
  EXPECT_NE(log.find("tts fallback: 调用服务失败"), std::string::npos) << log;
}

// Without a local voice the status has no count of it, and a cloud that fails fails the text.
TEST_F(SpeakerFallbackTest, WithoutALocalVoiceTheCloudsErrorStands) {
  Speaker speaker(client);
  EXPECT_EQ(Told(speaker.Speak(Text("dinner"))),
            R"(cloud 调用服务失败：{"err_no":502,"err_msg":"backend unavailable"})");
  EXPECT_EQ(VoiceRuns(), 0);
  EXPECT_FALSE(speaker.Status().fallbacks.has_value());
}

}  // namespace
}  // namespace speakd
