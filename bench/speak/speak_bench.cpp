// The speak route's cost, measured from outside against the built speakd, beside the same work
// done directly in this program; and 1000 callers queued on the request lock at once.
//
//   speak_bench [--requests N] [--callers N]
//
// The fake cloud answers at once and the player exits at once (/bin/true, the same program the
// direct floor spawns). The direct floor does per request what the service must do at least: one
// HTTPS POST of the synthesis form on a kept-alive libcurl connection to the same fake, then the
// service's own file and player steps: an exclusive 0600 file write, `true` found through PATH
// and started with /dev/null streams, wait, unlink. The
// same floor through the speechsdk client shows how much of any gap is the client library's.
// A second speakd with the phrase cache on is timed beside them: asked for one known text (a hit:
// no cloud traffic) and for a new text each time (a miss: synthesis, then the entry written,
// synced and renamed into place before playing).
// All are measured in interleaved rounds, so that a change in the machine's load during the run
// falls on all of them alike.
#include <curl/curl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/bench.h"
#include "harness.h"
#include "speaker/audio_file.h"
#include "player/player.h"
#include "speechsdk/settings.h"
#include "speechsdk/voice/client.h"
#include "support/fake_cloud.h"
#include "util/system_error.h"

namespace {

using namespace speakd::e2e;
using namespace speakd::bench;
using speakd::testing::FakeCloud;

constexpr int kRounds = 10;
constexpr int kWarmUp = 20;

// The file and the player: what the service does after synthesis, through its own steps.
void WriteAndPlay(const std::string& audio) {
  const auto path = speakd::WriteAudioFile(audio);
  if (!path) Die(path.error().text);
  if (auto played = speakd::RunPlayer("true", *path); !played) Die("true: " + played.error());
  speakd::RemovePath(*path);
}

// The direct floor on libcurl: one easy handle, so one kept-alive connection.
class CurlFloor {
 public:
  CurlFloor(const std::string& base, const std::string& ca_file) : curl_(curl_easy_init()) {
    url_ = base + "/text2audio";
    // A refused option would time another request than the service's: the bench stops.
    const auto set = [](CURLcode rc) {
      if (rc != CURLE_OK) Die(std::string("floor: curl_easy_setopt: ") + curl_easy_strerror(rc));
    };
    set(curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str()));
    set(curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_file.c_str()));
    set(curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1));
    set(curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, kForm));
    set(curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &CurlFloor::Collect));
    set(curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_));
  }
  ~CurlFloor() { curl_easy_cleanup(curl_); }

  void Once() {
    body_.clear();
    if (const CURLcode rc = curl_easy_perform(curl_); rc != CURLE_OK) Die(curl_easy_strerror(rc));
    char* type = nullptr;
    curl_easy_getinfo(curl_, CURLINFO_CONTENT_TYPE, &type);
    if (type == nullptr || std::strcmp(type, "audio/mp3") != 0) Die("floor: no audio");
    WriteAndPlay(body_);
  }

 private:
  // The service's synthesis form with the text "hello" and the fake's token.
  static constexpr const char* kForm =
      "ctp=1&cuid=02%3A42%3Aac%3A11%3A00%3A02&lan=zh&per=0&pit=5&spd=5&tex=hello&tok=fake-token&"
      "vol=5";

  static std::size_t Collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }

  CURL* curl_;
  std::string url_;
  std::string body_;
};

// The same floor through the client library the service uses.
class SdkFloor {
 public:
  SdkFloor() : client_(speechsdk::voice::NewVoiceClient("bench-api-key", "bench-secret-key")) {}
  void Once() {
    auto audio = client_.TextToSpeech("hello");
    if (!audio) Die("sdk floor: " + audio.error().Text());
    WriteAndPlay(*audio);
  }

 private:
  speechsdk::voice::VoiceClient client_;
};

class ServiceClient {
 public:
  explicit ServiceClient(std::uint16_t port) {
    auto c = HttpConnection::Connect(port);
    if (!c) Die("connect to speakd: " + c.error());
    connection_.emplace(std::move(*c));
  }
  void Once(const std::string& text = "hello") {
    auto r = connection_->Get("/?q=" + text, milliseconds(60'000));
    if (!r) Die("speakd: " + r.error());
    if (r->status != 200 || r->body != "ok")
      Die("speakd answered " + std::to_string(r->status) + " " + r->body);
  }

 private:
  std::optional<HttpConnection> connection_;
};

void Latency(int requests, const FakeCloud& cloud, const TempDir& dir) {
  auto speakd = StartSpeakd(SpeakdOptions(cloud, dir, "true-bin"), milliseconds(20'000));
  if (!speakd) Die(speakd.error());
  ServiceClient service(speakd->port);
  // The same service with the phrase cache in the bench's directory, its streams apart.
  auto cached_options = SpeakdOptions(cloud, dir, "true-bin");
  cached_options.stdout_path = dir.Path() + "/cached.stdout";
  cached_options.stderr_path = dir.Path() + "/cached.stderr";
  cached_options.env["SPEAKD_CACHE_DIR"] = dir.Path() + "/cache";
  auto cached_speakd = StartSpeakd(cached_options, milliseconds(20'000));
  if (!cached_speakd) Die(cached_speakd.error());
  ServiceClient cached(cached_speakd->port);
  int misses = 0;
  CurlFloor curl(cloud.BaseURL(), cloud.CAFile());
  SdkFloor sdk;

  struct Subject {
    const char* name;
    std::function<void()> once;
    std::vector<double> ms;
  };
  std::vector<Subject> subjects = {
      {"speak request through speakd", [&] { service.Once(); }, {}},
      {"direct floor (libcurl)", [&] { curl.Once(); }, {}},
      {"direct floor (speechsdk)", [&] { sdk.Once(); }, {}},
      {"speakd with cache: hit", [&] { cached.Once("hello"); }, {}},
      {"speakd with cache: miss", [&] { cached.Once("new-" + std::to_string(++misses)); }, {}},
  };
  for (auto& s : subjects) {
    for (int i = 0; i < kWarmUp; ++i) s.once();  // the token, connections, page cache
  }
  const int per_round = std::max(1, requests / kRounds);
  for (int round = 0; round < kRounds; ++round) {
    for (auto& s : subjects) {
      for (int i = 0; i < per_round; ++i) {
        const auto t0 = Clock::now();
        s.once();
        s.ms.push_back(Millis(Clock::now() - t0));
      }
    }
  }

  std::printf("%-32s %8s %10s %10s\n", "", "samples", "median ms", "p99 ms");
  std::vector<Figures> figures;
  for (auto& s : subjects) {
    figures.push_back(Summarise(s.ms));
    std::printf("%-32s %8zu %10.3f %10.3f\n", s.name, s.ms.size(), figures.back().median,
                figures.back().p99);
  }
  std::printf("speakd / libcurl floor: median %.2fx, p99 %.2fx (goal: within 1.5x)\n",
              figures[0].median / figures[1].median, figures[0].p99 / figures[1].p99);
  std::printf("speakd / speechsdk floor: median %.2fx, p99 %.2fx\n",
              figures[0].median / figures[2].median, figures[0].p99 / figures[2].p99);
  std::printf(
      "cache hit / miss: median %.2fx, p99 %.2fx; hit / speakd without cache: median "
      "%.2fx, p99 %.2fx\n",
      figures[3].median / figures[4].median, figures[3].p99 / figures[4].p99,
      figures[3].median / figures[0].median, figures[3].p99 / figures[0].p99);
  std::printf("speakd after the run: VmHWM %s, threads %s\n",
              StatusField(speakd->process.Pid(), "VmHWM").c_str(),
              StatusField(speakd->process.Pid(), "Threads").c_str());
}

void Queue(int callers, const FakeCloud& cloud, const TempDir& dir) {
  WriteFile(dir.Path() + "/player/control", "sleep 1\nrecord 0\n");
  auto speakd = StartSpeakd(SpeakdOptions(cloud, dir, "player-bin"), milliseconds(20'000));
  if (!speakd) Die(speakd.error());
  const pid_t pid = speakd->process.Pid();

  struct Caller {
    std::optional<HttpConnection> connection;
    std::string bytes;
    bool done = false;
  };
  std::vector<Caller> all(static_cast<std::size_t>(callers));
  const auto t0 = Clock::now();
  for (auto& c : all) {
    auto connection = HttpConnection::Connect(speakd->port);
    if (!connection) Die("connect: " + connection.error());
    if (!connection->SendGet("/?q=hello")) Die("send");
    c.connection.emplace(std::move(*connection));
  }
  int peak_threads = 0;
  auto sampled = Clock::now() - std::chrono::seconds(1);

  // Collect every answer; the whole wait is bounded.
  int answered = 0, ok = 0;
  const auto deadline = Clock::now() + std::chrono::minutes(5);
  std::vector<pollfd> fds;
  std::vector<Caller*> owners;
  while (answered < callers && Clock::now() < deadline) {
    if (Clock::now() - sampled > milliseconds(20)) {
      sampled = Clock::now();
      peak_threads = std::max(peak_threads, std::atoi(StatusField(pid, "Threads").c_str()));
    }
    fds.clear();
    owners.clear();
    for (auto& c : all) {
      if (c.done) continue;
      fds.push_back({c.connection->Fd(), POLLIN, 0});
      owners.push_back(&c);
    }
    if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      Caller& c = *owners[i];
      char chunk[4096];
      const ssize_t n = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
      if (n > 0) c.bytes.append(chunk, static_cast<std::size_t>(n));
      std::size_t used = 0;
      const auto r = ParseResponse(c.bytes, used);
      if (r || n <= 0) {
        c.done = true;
        ++answered;
        ok += r && r->status == 200 && r->body == "ok";
      }
    }
  }
  const double seconds = Millis(Clock::now() - t0) / 1000.0;
  std::printf(
      "%d callers queued at once: %d answered, %d \"ok\", in %.2f s; speakd's threads peaked at "
      "%d\n",
      callers, answered, ok, seconds, peak_threads);
  std::printf("speakd resident memory: VmHWM %s (goal: under 64 MiB), VmRSS now %s\n",
              StatusField(pid, "VmHWM").c_str(), StatusField(pid, "VmRSS").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int requests = 1000, callers = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--requests")
      requests = std::atoi(argv[i + 1]);
    else if (flag == "--callers")
      callers = std::atoi(argv[i + 1]);
    else
      Die("usage: speak_bench [--requests N] [--callers N]");
  }

  // 1000 connections at once need more descriptors than the usual soft limit, here and in speakd
  // (which inherits the limit).
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  FakeCloud cloud;
  speechsdk::Settings settings;
  settings.TokenBaseURL = settings.TTSBaseURL = settings.ASRBaseURL = cloud.BaseURL();
  settings.CAFile = cloud.CAFile();
  if (auto ok = speechsdk::Configure(settings); !ok) Die(ok.error().Text());

  const auto made = TempDir::Make("speak-bench");
  if (!made) Die("mkdtemp: " + speakd::util::SystemReason(made.error()));
  const TempDir& dir = *made;
  for (const char* sub : {"true-bin", "player-bin", "player"})
    std::filesystem::create_directory(dir.Path() + "/" + sub);
  std::filesystem::create_symlink("/bin/true", dir.Path() + "/true-bin/mplayer");
  std::filesystem::create_symlink(FAKE_PLAYER_BINARY, dir.Path() + "/player-bin/mplayer");

  Latency(requests, cloud, dir);
  Queue(callers, cloud, dir);
  return 0;
}
