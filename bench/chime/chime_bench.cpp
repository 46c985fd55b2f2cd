// How long a text waits for its chime: the time from a speak request to the start of the text's
// player, against a fake cloud that takes 300 ms to synthesise, with and without SPEAKD_CHIME.
//
//   chime_bench [--requests N]
//
// The chime starts with the synthesis, so it should cost nothing while it is shorter than the
// cloud's wait and only its overlap beyond the synthesis when it is longer. Two chime lengths
// show both: the stand-in player plays each file (chime and text alike) for 100 ms in one pair
// of services, and for 600 ms (the packaged chime's length) in the other. The start of each
// player is the stand-in's own record of it (CLOCK_MONOTONIC, the clock of steady_clock here);
// the text's player is the one given an .mp3 file. The four services are asked in interleaved
// rounds, so that a change in the machine's load falls on all of them alike.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/bench.h"
#include "harness.h"
#include "support/fake_cloud.h"
#include "util/system_error.h"

namespace {

using namespace speakd::e2e;
using namespace speakd::bench;
using speakd::testing::FakeAnswer;
using speakd::testing::FakeCloud;
using speakd::testing::FakeRequest;

constexpr int kRounds = 5;
constexpr int kWarmUp = 2;
constexpr milliseconds kSynthesis{300};

// One speakd with its own player directory, so that its runs are numbered on their own.
class Subject {
 public:
  Subject(const char* name, const FakeCloud& cloud, const TempDir& dir, const std::string& tag,
          int play_ms, bool chime)
      : name_(name), runs_(dir.Path() + "/" + tag) {
    std::filesystem::create_directory(runs_);
    WriteFile(runs_ + "/control", "sleep " + std::to_string(play_ms) + "\n");
    auto options = SpeakdOptions(cloud, dir, "bin");
    options.stdout_path = runs_ + ".stdout";
    options.stderr_path = runs_ + ".stderr";
    options.env["FAKE_PLAYER_DIR"] = runs_;
    if (chime) options.env["SPEAKD_CHIME"] = CHIME_WAV;
    auto started = StartSpeakd(options, milliseconds(20'000));
    if (!started) Die(started.error());
    speakd_.emplace(std::move(*started));
    auto c = HttpConnection::Connect(speakd_->port);
    if (!c) Die("connect to speakd: " + c.error());
    connection_.emplace(std::move(*c));
  }

  const char* Name() const { return name_; }
  std::vector<double>& Samples() { return ms_; }

  // One request; the milliseconds from just before it was sent to its text's player's start.
  double Once() {
    const auto sent = Clock::now();
    auto r = connection_->Get("/?q=hello-" + std::to_string(++texts_), milliseconds(60'000));
    if (!r) Die(std::string(name_) + ": " + r.error());
    if (r->status != 200 || r->body != "ok") {
      Die(std::string(name_) + ": speakd answered " + std::to_string(r->status) + " " + r->body);
    }
    std::optional<long long> text_start;
    for (;; ++run_) {
      const std::string run = runs_ + "/run-" + std::to_string(run_ + 1);
      if (!Exists(run + "/argv")) break;
      const auto argv = Lines(ReadFile(run + "/argv"));
      if (argv.size() == 2 && argv[1].ends_with(".mp3")) {
        text_start = std::atoll(ReadFile(run + "/start").c_str());
      }
    }
    if (!text_start) Die(std::string(name_) + ": no player of the text was recorded");
    const auto sent_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             sent.time_since_epoch())
                             .count();
    return static_cast<double>(*text_start - sent_ns) / 1e6;
  }

 private:
  const char* name_;
  std::string runs_;
  std::optional<Speakd> speakd_;
  std::optional<HttpConnection> connection_;
  int texts_ = 0;
  int run_ = 0;  // the runs looked at so far
  std::vector<double> ms_;
};

}  // namespace

int main(int argc, char** argv) {
  int requests = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--requests") {
      requests = std::atoi(argv[i + 1]);
    } else {
      Die("usage: chime_bench [--requests N]");
    }
  }
  if (argc % 2 == 0 || requests < 1) Die("usage: chime_bench [--requests N]");

  FakeCloud cloud;
  cloud.On("/text2audio", [](const FakeRequest&) {
    return FakeAnswer{.status = 200,
                      .content_type = "audio/mp3",
                      .body = std::string(FakeCloud::kFakeMp3),
                      .delay = kSynthesis};
  });
  const auto made = TempDir::Make("chime-bench");
  if (!made) Die("mkdtemp: " + speakd::util::SystemReason(made.error()));
  const TempDir& dir = *made;
  std::filesystem::create_directory(dir.Path() + "/bin");
  std::filesystem::create_symlink(FAKE_PLAYER_BINARY, dir.Path() + "/bin/mplayer");

  std::vector<Subject> subjects;
  subjects.reserve(4);
  subjects.emplace_back("no chime, players of 100 ms", cloud, dir, "short-plain", 100, false);
  subjects.emplace_back("chime of 100 ms", cloud, dir, "short-chime", 100, true);
  subjects.emplace_back("no chime, players of 600 ms", cloud, dir, "long-plain", 600, false);
  subjects.emplace_back("chime of 600 ms", cloud, dir, "long-chime", 600, true);
  for (auto& s : subjects) {
    for (int i = 0; i < kWarmUp; ++i) static_cast<void>(s.Once());  // the token, connections
  }
  const int per_round = std::max(1, requests / kRounds);
  for (int round = 0; round < kRounds; ++round) {
    for (auto& s : subjects) {
      for (int i = 0; i < per_round; ++i) s.Samples().push_back(s.Once());
    }
  }

  std::printf("request to the start of the text's player; the cloud takes %lld ms\n",
              static_cast<long long>(kSynthesis.count()));
  std::printf("%-30s %8s %10s %10s\n", "", "samples", "median ms", "p99 ms");
  std::vector<Figures> figures;
  for (auto& s : subjects) {
    figures.push_back(Summarise(s.Samples()));
    std::printf("%-30s %8zu %10.1f %10.1f\n", s.Name(), s.Samples().size(), figures.back().median,
                figures.back().p99);
  }
  std::printf("the chime adds (median): %.1f ms at 100 ms (goal: about 0), %.1f ms at 600 ms "
              "(goal: about %lld, its overlap beyond the synthesis)\n",
              figures[1].median - figures[0].median, figures[3].median - figures[2].median,
              static_cast<long long>(600 - kSynthesis.count()));
  return 0;
}
