// Recognition with the real pocketsphinx and Debian's recordings of speech: the recognizer alone,
// and the client library's SpeechToText against the stand-in on loopback. Where the model, the
// program or the recordings are missing (CI installs them), the tests are skipped and say why.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cloudsim/server.h"
#include "speechsdk/settings.h"
#include "speechsdk/voice/client.h"
#include "standin/speech.h"
#include "standin/standin.h"
#include "standin/state.h"
#include "util/file.h"
#include "util/temp_dir.h"

namespace speakd::standin {
namespace {

// 16 kHz, 16-bit little-endian mono PCM of a man saying "go forward ten meters".
constexpr const char* kGoForward = "/usr/share/pocketsphinx/test/data/goforward.raw";

// The recording's bytes, or nullopt (and the reason to skip) when it or the recognizer is missing.
std::optional<std::string> Recording(std::string& skip_reason) {
  if (auto ready = CheckRecognizer(std::string(kDefaultModelDir)); !ready) {
    skip_reason = ready.error();
    return std::nullopt;
  }
  auto bytes = util::ReadFile(kGoForward);
  if (!bytes) {
    skip_reason = std::string(kGoForward) + " is missing (install pocketsphinx-testdata)";
    return std::nullopt;
  }
  return std::move(*bytes);
}

std::vector<std::int16_t> Samples(std::string_view pcm) {
  std::vector<std::int16_t> samples;
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    samples.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(pcm[i]) |
                                                static_cast<unsigned char>(pcm[i + 1]) << 8));
  }
  return samples;
}

constexpr std::size_t kTwoSeconds = 2 * 16000;  // samples at 16 kHz

TEST(RecognizeEnglishTest, RecordedSpeechSilenceAndTwoUtterances) {
  std::string skip;
  const auto recording = Recording(skip);
  if (!recording) GTEST_SKIP() << skip;
  const std::string model(kDefaultModelDir);
  const std::vector<std::int16_t> speech = Samples(*recording);

  EXPECT_EQ(RecognizeEnglish(speech, model), "go forward ten meters");
  EXPECT_EQ(RecognizeEnglish(std::vector<std::int16_t>(kTwoSeconds, 0), model), "");

  // A pause between two sayings: two lines of its output, joined.
  std::vector<std::int16_t> twice = speech;
  twice.insert(twice.end(), kTwoSeconds, 0);
  twice.insert(twice.end(), speech.begin(), speech.end());
  EXPECT_EQ(RecognizeEnglish(twice, model), "go forward ten meters go forward ten meters");
}

// The stand-in with the real recognizer, served over TLS on 127.0.0.1, and the client library
// configured for it with the stand-in's CA.
class StandInRecognitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recording_ = Recording(skip_);
    if (!recording_) GTEST_SKIP() << skip_;
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
      ::unsetenv(name);
    }
    auto dir = util::TempDir::Make("speakd-standin-recognition");
    ASSERT_TRUE(dir.has_value()) << dir.error();
    state_ = std::move(*dir);
    auto tls = PrepareStateDirectory(state_.Path());
    ASSERT_TRUE(tls.has_value()) << tls.error();
    auto server = cloudsim::Server::Start(
        {.address = "127.0.0.1", .tls = std::move(tls->identity)},
        [this](const cloudsim::Request& request) { return cloud_.Handle(request); });
    ASSERT_TRUE(server.has_value()) << server.error();
    server_ = std::move(*server);

    speechsdk::Settings settings;
    const std::string base = "https://127.0.0.1:" + std::to_string(server_->Port());
    settings.TokenBaseURL = base;
    settings.TTSBaseURL = base;
    settings.ASRBaseURL = base;
    settings.CAFile = tls->ca_file;
    ASSERT_TRUE(speechsdk::Configure(settings).has_value());
  }
  void TearDown() override { (void)speechsdk::Configure(speechsdk::Settings{}); }

  speechsdk::Result<std::vector<std::string>> Recognise(const std::string& pcm, int rate) {
    std::istringstream audio(pcm);
    auto voice = speechsdk::voice::NewVoiceClient("the-key", "the-secret");
    return voice.SpeechToText(audio, {[rate](speechsdk::voice::ASRParams& p) { p.Rate = rate; }});
  }

  std::string skip_;
  std::optional<std::string> recording_;
  util::TempDir state_;
  CloudStandIn cloud_{{.api_key = "the-key", .secret_key = "the-secret"},
                      [](std::string_view, Voice) -> std::expected<std::string, std::string> {
                        return std::unexpected(std::string("no synthesis here"));
                      },
                      EnglishRecognizer(std::string(kDefaultModelDir))};
  std::optional<cloudsim::Server> server_;  // last: it calls cloud_ until it is gone
};

TEST_F(StandInRecognitionTest, SpeechToTextHearsTheRecording) {
  const auto texts = Recognise(*recording_, 16000);
  ASSERT_TRUE(texts.has_value()) << texts.error().Text();
  EXPECT_EQ(*texts, std::vector<std::string>{"go forward ten meters"});

  // The same speech at 8 kHz (each pair of samples averaged) is brought back to 16 kHz.
  const std::vector<std::int16_t> samples = Samples(*recording_);
  std::string narrow;
  for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
    const auto mean = static_cast<std::uint16_t>((samples[i] + samples[i + 1]) / 2);
    narrow += static_cast<char>(mean & 0xFF);
    narrow += static_cast<char>(mean >> 8);
  }
  const auto from_8k = Recognise(narrow, 8000);
  ASSERT_TRUE(from_8k.has_value()) << from_8k.error().Text();
  EXPECT_EQ(*from_8k, std::vector<std::string>{"go forward ten meters"});
}

TEST_F(StandInRecognitionTest, SilenceIsASpeechQualityError) {
  const auto texts = Recognise(std::string(2 * kTwoSeconds, '\0'), 16000);
  ASSERT_FALSE(texts.has_value());
  EXPECT_NE(texts.error().Text().find("speech quality error."), std::string::npos)
      << texts.error().Text();
}

}  // namespace
}  // namespace speakd::standin
