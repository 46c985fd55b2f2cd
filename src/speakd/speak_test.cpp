/*
 * Drives a handler's Say end to end: the text goes to a fake cloud as a synthesis request, the
 * audio answered is written to a file, and a fake player found as mplayer on PATH plays it. The
 * tests steer the player through runs/control and read back the run-N directories it leaves, one
 * for each start. Environment variables and the SDK's configuration belong to the whole process,
 * so SetUp sets them for each test and TearDown puts PATH and the default configuration back.
 */
#include "speakd/speak.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Say, the road of callers other than HTTP, against the fake cloud and with the stand-in player
// as mplayer. Each synthesis's audio carries its text, so a played file tells whose it was.
class SayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy set in the caller's environment could otherwise take the requests meant for the fake
    // cloud.
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
      unsetenv(name);
    }
    speechsdk::Settings s;
    s.TokenBaseURL = s.TTSBaseURL = s.ASRBaseURL = cloud.BaseURL();
    s.CAFile = cloud.CAFile();
    ASSERT_TRUE(speechsdk::Configure(s).has_value());
    // The text "hello" is answered with the audio "ID3 hello".
    cloud.On(kSynthesisPath, [](const FakeRequest& r) {
      return FakeAnswer{.content_type = "audio/mp3", .body = "ID3 " + Form(r).at("tex")};
    });
    fs::create_directory(dir / "bin");
    fs::create_directory(dir / "runs");
    fs::create_symlink(FAKE_PLAYER_BINARY, dir / "bin/mplayer");
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    if (const char* p = std::getenv("PATH")) saved_path = p;
    // PATH is replaced, not extended, so an mplayer installed on the machine cannot be run in
    // place of the link.
    setenv("PATH", (dir / "bin").c_str(), 1);
    setenv("FAKE_PLAYER_DIR", (dir / "runs").c_str(), 1);
    // Needs the runs directory made above; an ofstream does not create directories.
    Control("");
  }
  void TearDown() override {
    unsetenv("FAKE_PLAYER_DIR");
    setenv("PATH", saved_path.c_str(), 1);
    (void)speechsdk::Configure(speechsdk::Settings{});
  }

  // Each call truncates the file, so the instructions replace the earlier ones. The stream is a
  // temporary and closes at the end of the statement, so the file is complete before a player
  // starts.
  void Control(const std::string& instructions) const {
    std::ofstream(dir / "runs/control") << "limit 60\n" << instructions;
  }
  // A missing file reads as "", the same as an empty one; Runs tells whether the run took place at
  // all.
  std::string RunFile(int n, const char* name) const {
    return util::ReadFile(dir / ("runs/run-" + std::to_string(n) + "/" + name)).value_or("");
  }
  // Counts run-1, run-2 and so on up to the first number without an argv file, so a gap ends the
  // count; it stops at 100 at the latest.
  int Runs() const {
    int n = 0;
    while (n < 100 && fs::exists(dir / ("runs/run-" + std::to_string(n + 1) + "/argv"))) ++n;
    return n;
  }
  // The error's text, or "" for success.
  static std::string Outcome(const std::expected<void, std::string>& said) {
    return said ? std::string() : said.error();
  }

  FakeCloud cloud;
  const util::TempDir dir = util::TempDir::Make("speakd-say-test").value();
  std::string saved_path;
  // Members are built before SetUp runs, so this client exists before Configure is called; the
  // tests rely on its requests reaching the fake cloud all the same.
  speechsdk::voice::VoiceClient client = speechsdk::voice::NewVoiceClient("key", "secret");
};

TEST_F(SayTest, SpeaksWithTheServicesVoiceAndTellsTheErrorACallerGets) {
  // The shortest text that is refused: the longest one a synthesis takes is one byte less.
  const std::string too_long(speechsdk::protocol::kMaxTextBytes, 'a');
  const FakeAnswer refusal{.content_type = "application/json",
                           .body = R"({"err_no":500,"err_msg":"not supported"})"};
  const struct {
    const char* name;
    std::string text;
    bool refuse = false;       // the cloud refuses the synthesis
    std::string control = "";  // the player's instructions
    std::string error = "";    // empty: spoken
    // syntheses and runs show how far a text got: 1 and 1 reached the player, 1 and 0 ended with
    // the cloud's answer, 0 and 0 was refused before any request.
    std::size_t syntheses = 1;
    int runs = 1;
  } cases[] = {
      {.name = "spoken", .text = "hello", .syntheses = 1, .runs = 1},
      {.name = "refused by the cloud",
       .text = "hello",
       .refuse = true,
       .error = R"(调用服务失败：{"err_no":500,"err_msg":"not supported"})",
       .syntheses = 1,
       .runs = 0},
      {.name = "too long",
       .text = too_long,
       .error = "The input string is too long",
       .syntheses = 0,
       .runs = 0},
      {.name = "the player fails",
       .text = "hello",
       .control = "exit 3\n",
       .error = "exit status 3",
       .syntheses = 1,
       .runs = 1},
  };
  Voice voice;
  voice.person = 4;
  voice.speed = 7;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty directory makes this case's player run-1 again. The control file lives in it too,
    // so Control must come after.
    fs::remove_all(dir / "runs");
    fs::create_directory(dir / "runs");
    Control(c.control);
    // The syntheses are counted per case, so the requests of earlier cases must be gone.
    cloud.Clear();
    if (c.refuse) cloud.On(kSynthesisPath, [&](const FakeRequest&) { return refusal; });

    handler h(client, voice);
    EXPECT_EQ(Outcome(h.Say(c.text)), c.error);

    const auto syntheses = cloud.RequestsTo(kSynthesisPath);
    ASSERT_EQ(syntheses.size(), c.syntheses);
    if (!syntheses.empty()) {
      const auto form = Form(syntheses[0]);
      EXPECT_EQ(form.at("tex"), c.text);
      // Person and speed are the ones set above; pitch was left unset and goes out as the default
      // 5.
      EXPECT_EQ(form.at("per") + " " + form.at("spd") + " " + form.at("pit"), "4 7 5");
    }
    ASSERT_EQ(Runs(), c.runs);
    if (c.runs == 1) {
      // Compared with the player's own record of what it read, since the audio file itself is gone
      // by now.
      EXPECT_EQ(RunFile(1, "content"), "ID3 " + c.text);
      // The record holds one argument per line: the program, then the file to play.
      std::istringstream argv(RunFile(1, "argv"));
      std::string program, file;
      std::getline(argv, program);
      std::getline(argv, file);
      EXPECT_TRUE(file.starts_with("/tmp/")) << file;
      EXPECT_FALSE(fs::exists(file)) << "the file is removed when Say returns";
    }
    // Puts the audio answer back, since the case of the failing player needs a synthesis that
    // succeeds.
    if (c.refuse) {
      cloud.On(kSynthesisPath, [](const FakeRequest& r) {
        return FakeAnswer{.content_type = "audio/mp3", .body = "ID3 " + Form(r).at("tex")};
      });
    }
  }
}

// Say waits for the request lock like a request does: texts from several threads are played one
// after the other, each file gone before the next player starts.
TEST_F(SayTest, SaysFromSeveralThreadsNeverOverlap) {
  // Holds each player for a while, so that overlapping runs would show in their times.
  Control("sleep 50\n");
  handler h(client);
  // A thread that never stores its outcome leaves "not said" and fails the comparison.
  std::vector<std::string> outcomes(3, "not said");
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    // i is captured by value because the loop goes on changing it. Each thread writes only its own
    // element and the vector keeps its size, so the outcomes need no lock.
    callers.emplace_back([&, i] { outcomes[i] = Outcome(h.Say("text " + std::to_string(i))); });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(outcomes, std::vector<std::string>(3, ""));

  ASSERT_EQ(Runs(), 3);
  std::vector<std::string> played;
  for (int n = 1; n <= 3; ++n) played.push_back(RunFile(n, "content"));
  // Which thread gets its turn first is not fixed, so the texts are compared sorted.
  std::sort(played.begin(), played.end());
  EXPECT_EQ(played, (std::vector<std::string>{"ID3 text 0", "ID3 text 1", "ID3 text 2"}));
  for (int n = 2; n <= 3; ++n) {
    // Equal times pass: one run may start in the same clock tick in which the one before it ended.
    EXPECT_GE(std::stoll(RunFile(n, "start")), std::stoll(RunFile(n - 1, "end"))) << n;
    // Run 3, for example, must have noted "1 absent" and "2 absent": the files of both earlier
    // runs were gone when it started.
    std::string earlier;
    for (int m = 1; m < n; ++m) earlier += std::to_string(m) + " absent\n";
    EXPECT_EQ(RunFile(n, "earlier"), earlier) << n;
  }
}

}  // namespace
}  // namespace speakd
