// The broker road's cost, measured from outside against the built speakd: the time from a publish
// on hermes/tts/say to the start of the player, beside the same text asked for by HTTP; then many
// says published at once, all spoken in the order they were published.
//
//   mqtt_bench [--rounds N] [--per-round N] [--pause-ms N] [--says N]
//
// A say is timed twice: after a pause, on connections that have gone quiet, and published the
// moment the previous sayFinished arrived, as a client that sends its texts one after the other
// does. The two differ by the broker's Nagle algorithm: its socket holds a small packet back while
// an earlier one waits for its acknowledgement, and the receiver delays that acknowledgement by up
// to 40 ms (TCP's delayed ACK; 200 ms at the most, so the pause is longer). The HTTP requests
// are timed after the same pause.
//
// Everything runs on loopback: a private mosquitto broker, the fake cloud in this program (it
// answers at once; each MP3 carries its text, so that a player run tells what it played) and the
// stand-in player as speakd's mplayer. The player notes the CLOCK_MONOTONIC time at its start, a
// clock of the whole system, and this program reads the same clock when it publishes or sends its
// request, so the two can be subtracted.
#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/bench.h"
#include "harness.h"
#include "hermes/messages.h"
#include "speechsdk/protocol.h"
#include "support/broker.h"
#include "support/fake_cloud.h"
#include "util/percent.h"
#include "util/system_error.h"

namespace {

namespace fs = std::filesystem;
using namespace speakd::e2e;
using namespace speakd::bench;
using nlohmann::json;
using speakd::testing::FakeAnswer;
using speakd::testing::FakeCloud;
using speakd::testing::FakeRequest;
using speakd::testing::PrivateBroker;
using speakd::testing::TestClient;

const std::string kSay(speakd::hermes::kSayTopic), kFinished(speakd::hermes::kSayFinishedTopic),
    kError(speakd::hermes::kErrorTopic);
constexpr std::string_view kText = "Dinner is ready";
constexpr int kWarmUp = 20;
constexpr milliseconds kWait{60'000};  // for one text to be spoken and answered

std::int64_t MonotonicNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

double MillisBetween(std::int64_t from, std::int64_t to) {
  return static_cast<double>(to - from) / 1e6;
}

// A number the player recorded.
std::int64_t Number(const std::string& text, const std::string& what) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) Die("no " + what);
  return n;
}

// speakd with the site `site` taking says from broker, the stand-in player recording into
// dir/site, its output in dir/site.stdout and .stderr. Returns once speakd has subscribed: a say
// published before then would be lost (a clean session keeps nothing).
Speakd StartBridged(const FakeCloud& cloud, const TempDir& dir, const PrivateBroker& broker,
                    const std::string& site) {
  fs::create_directory(dir / site);
  ProcessOptions options = SpeakdOptions(cloud, dir, "bin");
  options.stdout_path = dir / (site + ".stdout");
  options.stderr_path = dir / (site + ".stderr");
  options.env["FAKE_PLAYER_DIR"] = dir / site;
  options.env["SPEAKD_MQTT_URL"] = broker.Url();
  options.env["SPEAKD_SITE_ID"] = site;
  auto speakd = StartSpeakd(options, kStartWait);
  if (!speakd) Die(speakd.error());
  const std::string connected = Info("mqtt: connected to " + broker.Url());
  for (int i = 0; i < 4000; ++i) {
    for (const std::string& r : Records(ReadFile(options.stderr_path))) {
      if (r.starts_with(connected)) return std::move(*speakd);
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  Die("speakd did not subscribe within 20 s:\n" + ReadFile(options.stderr_path));
}

// A client of the bench subscribed to both answer topics.
TestClient Listener(const PrivateBroker& broker) {
  auto client = TestClient::Connect(broker);
  if (!client) Die("broker: " + client.error());
  for (const std::string& topic : {kFinished, kError}) {
    if (auto subscribed = client->Subscribe(topic); !subscribed) Die(subscribed.error());
  }
  return std::move(*client);
}

std::string Say(const std::string& text, const std::string& id, const std::string& site) {
  return json{{"text", text}, {"id", id}, {"siteId", site}}.dump();
}

// The id of a sayFinished; "" when it is not the answer's shape.
std::string FinishedId(const std::string& message) {
  const json j = json::parse(message, nullptr, false);
  return j.is_object() && j.contains("id") && j["id"].is_string() ? j["id"].get<std::string>()
                                                                   : "";
}

void PrintRow(const char* name, std::size_t samples, const Figures& start, const Figures& answer) {
  std::printf("%-34s %8zu %10.3f %10.3f %10.3f %10.3f\n", name, samples, start.median, start.p99,
              answer.median, answer.p99);
}

void Latency(int rounds, int per_round, milliseconds pause, const FakeCloud& cloud,
             const TempDir& dir, const PrivateBroker& broker) {
  const std::string site = "latency";
  Speakd speakd = StartBridged(cloud, dir, broker, site);
  TestClient client = Listener(broker);
  auto connection = HttpConnection::Connect(speakd.port);
  if (!connection) Die("connect to speakd: " + connection.error());

  // The start the player recorded. Its records are removed then, so that every start is run-1
  // and has no earlier runs to look through.
  const std::string run = dir / (site + "/run-1");
  const auto player_start = [&run] {
    const std::int64_t start = Number(ReadFile(run + "/start"), "player start recorded");
    fs::remove_all(run);
    return start;
  };
  struct Sample {
    std::int64_t sent, started, answered;
  };
  int published = 0;
  const auto by_mqtt = [&]() -> Sample {
    const std::string id = std::to_string(++published);
    const std::string say = Say(std::string(kText), id, site);
    const std::int64_t sent = MonotonicNanos();
    if (auto acknowledged = client.Publish(kSay, say); !acknowledged) Die(acknowledged.error());
    const auto finished = client.Next(kFinished, kWait);
    const std::int64_t answered = MonotonicNanos();
    if (!finished) Die("no sayFinished for say " + id);
    if (FinishedId(*finished) != id) Die("sayFinished for another say: " + *finished);
    if (auto error = client.Next(kError, milliseconds(0))) Die("speakd failed: " + *error);
    return {sent, player_start(), answered};
  };
  const std::string target = "/?q=" + speakd::util::PercentEncode(kText);
  const auto by_http = [&]() -> Sample {
    const std::int64_t sent = MonotonicNanos();
    auto r = connection->Get(target, kWait);
    const std::int64_t answered = MonotonicNanos();
    if (!r) Die("speakd: " + r.error());
    if (r->status != 200 || r->body != "ok")
      Die("speakd answered " + std::to_string(r->status) + " " + r->body);
    return {sent, player_start(), answered};
  };

  struct Subject {
    const char* name;
    std::function<Sample()> once;
    bool paused;  // each sample after the pause
    std::vector<double> start_ms, answer_ms;
  };
  // The back-to-back says follow the paused ones, so that even the first of a round is published
  // right on the previous sayFinished.
  std::vector<Subject> subjects = {
      {"say after a pause", by_mqtt, true, {}, {}},
      {"say right on the last sayFinished", by_mqtt, false, {}, {}},
      {"GET /?q= after a pause", by_http, true, {}, {}},
  };
  for (auto& s : subjects) {
    for (int i = 0; i < kWarmUp; ++i) s.once();  // the token, the connections, the page cache
  }
  for (int round = 0; round < rounds; ++round) {
    for (auto& s : subjects) {
      for (int i = 0; i < per_round; ++i) {
        if (s.paused) std::this_thread::sleep_for(pause);
        const Sample sample = s.once();
        s.start_ms.push_back(MillisBetween(sample.sent, sample.started));
        s.answer_ms.push_back(MillisBetween(sample.sent, sample.answered));
      }
    }
  }

  std::printf("pause: %lld ms\n", static_cast<long long>(pause.count()));
  std::printf("%-34s %8s %21s %21s\n", "", "", "to the player's start", "to the answer");
  std::printf("%-34s %8s %10s %10s %10s %10s\n", "", "samples", "median ms", "p99 ms",
              "median ms", "p99 ms");
  std::vector<Figures> start, answer;
  for (const auto& s : subjects) {
    start.push_back(Summarise(s.start_ms));
    answer.push_back(Summarise(s.answer_ms));
    PrintRow(s.name, s.start_ms.size(), start.back(), answer.back());
  }
  std::printf(
      "to the player's start, say after a pause / GET: median %.2fx (%+.3f ms), p99 %.2fx\n",
      start[0].median / start[2].median, start[0].median - start[2].median,
      start[0].p99 / start[2].p99);
}

void Queue(int says, const FakeCloud& cloud, const TempDir& dir, const PrivateBroker& broker) {
  const std::string site = "queue";
  Speakd speakd = StartBridged(cloud, dir, broker, site);
  TestClient client = Listener(broker);
  const pid_t pid = speakd.process.Pid();

  // One after the other, each acknowledged by the broker before the next is sent.
  const auto t0 = Clock::now();
  for (int i = 1; i <= says; ++i) {
    const std::string id = std::to_string(i);
    if (auto sent = client.Publish(kSay, Say("say " + id, id, site)); !sent) Die(sent.error());
  }
  const double published_s = Millis(Clock::now() - t0) / 1000.0;

  // Every answer, the whole wait bounded.
  const auto deadline = t0 + std::chrono::minutes(5);
  std::vector<std::string> ids;
  while (static_cast<int>(ids.size()) < says) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    const auto finished = client.Next(kFinished, std::max(left, milliseconds(0)));
    if (!finished) break;
    ids.push_back(FinishedId(*finished));
  }
  const double spoken_s = Millis(Clock::now() - t0) / 1000.0;
  int errors = 0;
  while (client.Next(kError, milliseconds(0))) ++errors;

  int answers_in_order = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) answers_in_order += ids[i] == std::to_string(i + 1);

  // What each start of the player played, and whether it started after the one before had ended.
  int runs = 0, played_in_order = 0, overlaps = 0;
  double player_s = 0;
  std::int64_t previous_end = 0;
  for (int n = 1; n <= says; ++n) {
    const std::string run = dir / (site + "/run-" + std::to_string(n));
    if (!Exists(run + "/argv")) break;
    ++runs;
    played_in_order += ReadFile(run + "/content") == "ID3 say " + std::to_string(n);
    const std::int64_t start = Number(ReadFile(run + "/start"), "start of run " + std::to_string(n));
    const std::int64_t end = Number(ReadFile(run + "/end"), "end of run " + std::to_string(n));
    overlaps += start < previous_end;
    player_s += MillisBetween(start, end) / 1000.0;
    previous_end = end;
  }

  std::printf("%d says published in %.2f s (each acknowledged by the broker before the next)\n",
              says, published_s);
  std::printf(
      "%zu sayFinished in %.2f s from the first publish (%.2f ms a say), %d of them in publish "
      "order; %d on hermes/error/tts\n",
      ids.size(), spoken_s, spoken_s * 1000.0 / says, answers_in_order, errors);
  std::printf(
      "the player: %d runs, %d of them playing the say of their place in the order, %d starting "
      "before the previous had ended; its own time from start to end %.2f s in all\n",
      runs, played_in_order, overlaps, player_s);
  std::printf("speakd resident memory: VmHWM %s, VmRSS now %s, threads %s\n",
              StatusField(pid, "VmHWM").c_str(), StatusField(pid, "VmRSS").c_str(),
              StatusField(pid, "Threads").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string usage =
      "usage: mqtt_bench [--rounds N] [--per-round N] [--pause-ms N] [--says N], each N at least "
      "1 (the pause 0 or more)";
  int rounds = 10, per_round = 50, pause_ms = 250, says = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--rounds")
      rounds = value;
    else if (flag == "--per-round")
      per_round = value;
    else if (flag == "--pause-ms")
      pause_ms = value;
    else if (flag == "--says")
      says = value;
    else
      Die(usage);
  }
  if (argc % 2 == 0 || rounds < 1 || per_round < 1 || pause_ms < 0 || says < 1) Die(usage);

  FakeCloud cloud;
  // Each MP3 carries its text, so that a player run tells which say it played.
  cloud.On(speechsdk::protocol::kSynthesisPath, [](const FakeRequest& r) {
    std::string text;
    for (const auto& [key, value] : speakd::testing::ParseForm(r.body)) {
      if (key == "tex") text = value;
    }
    return FakeAnswer{.content_type = "audio/mp3", .body = "ID3 " + text};
  });
  auto broker = PrivateBroker::Start();
  if (!broker) Die("broker: " + broker.error());

  const auto made = TempDir::Make("mqtt-bench");
  if (!made) Die("mkdtemp: " + speakd::util::SystemReason(made.error()));
  const TempDir& dir = *made;
  fs::create_directory(dir / "bin");
  fs::create_symlink(FAKE_PLAYER_BINARY, dir / "bin/mplayer");

  Latency(rounds, per_round, milliseconds(pause_ms), cloud, dir, *broker);
  Queue(says, cloud, dir, *broker);
  return 0;
}
