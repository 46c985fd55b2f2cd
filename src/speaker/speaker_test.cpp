#include "speaker/speaker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "speechsdk/protocol.h"
#include "speechsdk/settings.h"
#include "support/fake_cloud.h"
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
  static std::string Outcome(const std::expected<void, SpeakError>& said) {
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

}  // namespace
}  // namespace speakd
