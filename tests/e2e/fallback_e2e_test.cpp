// The local voice seen from outside: the built speakd with SPEAKD_FALLBACK=espeak-ng, against the
// fake cloud (failing or stopped) and the stand-in player. The real espeak-ng makes the WAV; a
// script in its place fails when the test needs it to.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "player/player.h"
#include "speechsdk/protocol.h"
#include "support/fake_cloud.h"

namespace speakd::e2e {
namespace {

namespace fs = std::filesystem;
using testing::FakeAnswer;
using testing::FakeCloud;
using testing::FakeRequest;

constexpr const char* kApiKey = "fallback-api-key-0123456";
constexpr const char* kSecretKey = "fallback-secret-key-0123456789ab";

// The cloud's error answer to a synthesis, as the client library words it.
const FakeAnswer kRefusal{.content_type = "application/json",
                          .body = R"({"err_no":502,"err_msg":"backend unavailable"})"};

class FallbackE2eTest : public ::testing::Test {
 public:
  FallbackE2eTest() {
    for (const char* sub : {"bin", "player", "work"}) fs::create_directory(dir / sub);
    fs::create_symlink(FAKE_PLAYER_BINARY, dir / "bin/mplayer");
    fs::copy_file(cloud->CAFile(), ca_file);
    WriteFile(dir / "player/control", "");
  }

  void TearDown() override {
    if (HasFailure() && Exists(dir / "stderr")) {
      std::cerr << "speakd's standard error:\n" << ReadFile(dir / "stderr");
    }
  }

  // The real espeak-ng as the service's, or false when this machine has none.
  bool UseRealEspeak() const {
    const auto real = LookPath("espeak-ng", std::getenv("PATH"));
    if (!real) return false;
    fs::create_symlink(*real, dir / "bin/espeak-ng");
    return true;
  }

  ProcessOptions Options(const std::map<std::string, std::string>& more_env = {}) const {
    std::map<std::string, std::string> env = {{"SPEAKD_FALLBACK", "espeak-ng"},
                                              {"SPEAKD_CACHE_DIR", cache_dir}};
    for (const auto& [variable, value] : more_env) env[variable] = value;
    return SpeakdOptions(
        {SPEAKD_BINARY, SPEAKD_EMULATOR, dir.Path(), kApiKey, kSecretKey, base_url, ca_file}, env);
  }
  Speakd Start() const {
    auto started = StartSpeakd(Options(), kStartWait);
    EXPECT_TRUE(started.has_value()) << started.error();
    return std::move(started).value();
  }

  // "STATUS BODY", with " [fallback]" when the answer says the local voice spoke.
  static std::string Speak(const Speakd& s, std::string_view text) {
    auto r = SpeakOnce(s.port, text);
    if (!r) return r.error();
    const auto voice = r->Header("X-Speakd-Voice");
    return std::to_string(r->status) + " " + r->body + (voice ? " [" + *voice + "]" : "");
  }
  static std::string Status(const Speakd& s) {
    auto c = HttpConnection::Connect(s.port);
    if (!c) return c.error();
    auto r = c->Get("/status", kAnswerWait);
    return r ? r->body : r.error();
  }

  // One run of the stand-in player: the file it was given, that file's bytes and mode.
  struct Run {
    std::string file, content, mode;
  };
  std::vector<Run> Runs() const {
    std::vector<Run> runs;
    for (int n = 1; n < 100; ++n) {
      const std::string run = dir / ("player/run-" + std::to_string(n));
      if (!Exists(run + "/argv")) break;
      const auto argv = Lines(ReadFile(run + "/argv"));
      runs.push_back({argv.size() == 2 ? argv[1] : "?", ReadFile(run + "/content"),
                      ReadFile(run + "/mode")});
    }
    return runs;
  }

  std::vector<std::string> RecordsSoFar() const { return Records(ReadFile(dir / "stderr")); }

  const TempDir dir = TempDir::Make("speakd-fallback-e2e").value();
  const std::string cache_dir = dir / "cache";
  std::optional<FakeCloud> cloud{std::in_place};
  const std::string base_url = cloud->BaseURL();
  const std::string ca_file = dir / "ca.pem";
};

// The cloud answering as usual, then with an error, then gone: the last two are spoken by
// espeak-ng as WAV through the player, answered with the header, counted, and never cached. A text
// too long is the caller's fault and never falls back.
TEST_F(FallbackE2eTest, TheLocalVoiceSpeaksWhatTheCloudCannot) {
  if (!UseRealEspeak()) GTEST_SKIP() << "espeak-ng is not installed";
  const Speakd s = Start();
  EXPECT_EQ(Speak(s, "hello"), "200 ok");
  cloud->On(speechsdk::protocol::kSynthesisPath, [](const FakeRequest&) { return kRefusal; });
  EXPECT_EQ(Speak(s, "Smoke detected in the kitchen"), "200 ok [fallback]");
  const std::string too_long(speechsdk::protocol::kMaxTextBytes, 'a');
  EXPECT_EQ(Speak(s, too_long), "500 The input string is too long\n");
  cloud.reset();
  EXPECT_EQ(Speak(s, "厨房里有烟"), "200 ok [fallback]");

  const auto runs = Runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].content, FakeCloud::kFakeMp3);
  EXPECT_TRUE(runs[0].file.ends_with(".mp3")) << runs[0].file;
  for (const Run& run : {runs[1], runs[2]}) {
    SCOPED_TRACE(run.file);
    EXPECT_TRUE(run.file.starts_with("/tmp/") && run.file.ends_with(".wav"));
    EXPECT_EQ(run.content.substr(0, 4), "RIFF");
    EXPECT_EQ(run.content.substr(8, 4), "WAVE");
    EXPECT_GT(run.content.size(), 10'000u) << "some speech";
    EXPECT_EQ(run.mode, "600 regular\n");
    EXPECT_FALSE(Exists(run.file)) << "removed";
  }
  // Only the cloud's audio was kept.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(cache_dir)) {
    EXPECT_NE(e.path().extension(), ".wav");
    ++entries;
  }
  EXPECT_EQ(entries, 1u);

  const std::string status = Status(s);
  EXPECT_NE(status.find(R"("spoken":3,"failed":1,"fallbacks":2,)"), std::string::npos) << status;

  const auto records = RecordsSoFar();
  ASSERT_EQ(records.size(), 9u);
  EXPECT_EQ(records[1], Info("tts content: Smoke detected in the kitchen"));
  EXPECT_TRUE(records[2].starts_with("level=error msg=\"sdk::TextToSpeech error: ")) << records[2];
  EXPECT_TRUE(records[3].starts_with("level=error msg=\"tts fallback: ")) << records[3];
  EXPECT_NE(records[3].find("backend unavailable"), std::string::npos) << records[3];
  EXPECT_TRUE(records[5].starts_with("level=error msg=\"sdk::TextToSpeech error: ")) << records[5];
  EXPECT_NE(records[5].find("too long"), std::string::npos) << records[5];
  EXPECT_EQ(records[6], Info("tts content: 厨房里有烟"));
  EXPECT_TRUE(records[8].starts_with("level=error msg=\"tts fallback: Post ")) << records[8];
  for (const std::string& r : records) {
    EXPECT_EQ(r.find("tts fallback error:"), std::string::npos) << r;
  }
}

// espeak-ng failing too: the caller gets the cloud's error as without a local voice, and both
// failures are recorded. It ran without the credentials in its environment.
TEST_F(FallbackE2eTest, WhenTheLocalVoiceFailsTooTheCloudsErrorIsTheAnswer) {
  const std::string env_file = dir / "espeak.env";
  WriteFile(dir / "bin/espeak-ng", "#!/bin/sh\nexport -p > " + env_file + "\nexit 1\n");
  ::chmod((dir / "bin/espeak-ng").c_str(), 0755);
  cloud->On(speechsdk::protocol::kSynthesisPath, [](const FakeRequest&) { return kRefusal; });
  const Speakd s = Start();
  const std::string answer = Speak(s, "Smoke detected in the kitchen");
  EXPECT_TRUE(answer.starts_with("500 ")) << answer;
  EXPECT_NE(answer.find("backend unavailable"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("[fallback]"), std::string::npos) << answer;
  EXPECT_TRUE(Runs().empty());

  const std::string env = ReadFile(env_file);
  EXPECT_NE(env.find("SPEAKD_FALLBACK"), std::string::npos) << env;
  EXPECT_EQ(env.find(kApiKey), std::string::npos) << env;
  EXPECT_EQ(env.find(kSecretKey), std::string::npos) << env;

  const auto records = RecordsSoFar();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_TRUE(records[1].starts_with("level=error msg=\"sdk::TextToSpeech error: ")) << records[1];
  EXPECT_TRUE(records[2].starts_with("level=error msg=\"tts fallback: ")) << records[2];
  EXPECT_EQ(records[3], "level=error msg=\"tts fallback error: exit status 1\"");
  const std::string status = Status(s);
  EXPECT_NE(status.find(R"("spoken":0,"failed":1,"fallbacks":0,)"), std::string::npos) << status;
}

// In pieces, only the piece the cloud refuses is spoken by the local voice: the others are the
// cloud's, in their order, and the answer says the local voice spoke.
TEST_F(FallbackE2eTest, InPiecesOnlyTheRefusedPieceFallsBack) {
  if (!UseRealEspeak()) GTEST_SKIP() << "espeak-ng is not installed";
  cloud->On(speechsdk::protocol::kSynthesisPath, [](const FakeRequest& r) {
    const std::string text = testing::Form(r).at("tex");
    if (text.find("second") != std::string::npos) return kRefusal;
    return FakeAnswer{.content_type = "audio/mp3", .body = "ID3 " + text};
  });
  auto started = StartSpeakd(Options({{"SPEAKD_SPLIT", "sentences"}}), kStartWait);
  ASSERT_TRUE(started.has_value()) << started.error();
  const std::vector<std::string> pieces = {"The first sentence is here. ",
                                           "The second one the cloud refuses. ",
                                           "The third one is the cloud's again."};
  EXPECT_EQ(Speak(*started, pieces[0] + pieces[1] + pieces[2]), "200 ok [fallback]");
  const auto runs = Runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].content, "ID3 " + pieces[0]);
  EXPECT_TRUE(runs[1].file.ends_with(".wav")) << runs[1].file;
  EXPECT_EQ(runs[1].content.substr(0, 4), "RIFF");
  EXPECT_EQ(runs[2].content, "ID3 " + pieces[2]);
  const std::string status = Status(*started);
  EXPECT_NE(status.find(R"("spoken":1,"failed":0,"fallbacks":1,)"), std::string::npos) << status;
}

TEST_F(FallbackE2eTest, ABadSettingOrNoProgramEndsTheStart) {
  const struct {
    const char* value;
    std::string fatal;
  } cases[] = {
      {"festival", "bad setting: SPEAKD_FALLBACK: must be espeak-ng"},
      {"espeak-ng",
       R"(bad setting: SPEAKD_FALLBACK: exec: \"espeak-ng\": executable file not found in $PATH)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto record = FailedStartRecord(Options({{"SPEAKD_FALLBACK", c.value}}));
    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_EQ(*record, "level=fatal msg=\"" + c.fatal + "\"");
  }
}

}  // namespace
}  // namespace speakd::e2e
