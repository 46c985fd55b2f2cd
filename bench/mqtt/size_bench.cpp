// What one oversized say on hermes/tts/say costs speakd's memory: its peak resident memory
// (VmHWM) once a say of many megabytes has been published, beside the same figures while idle.
//
//   mqtt_size_bench [--mb N] [--speakd PATH]
//
// For each broker, a fresh one and a fresh speakd subscribed to it: the private mosquitto, which
// speaks MQTT 5, and the same broker behind the tests' front that refuses MQTT 5 (a broker of
// 3.1.1 only). The bench reads speakd's /proc/PID/status when it has subscribed and has been idle
// for half a second, publishes {"text":"big","id":"big","pad":"xxx..."} of N MiB (a say that is
// well formed, its text short), then a small say, and reads the figures again once that small
// say is answered: every message before it has been read, refused or dropped by then. It also
// tells what became of the big say (spoken, refused on hermes/error/tts, or never delivered).
// --speakd runs another build's speakd (an older tree, say) in place of this one's.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/bench.h"
#include "harness.h"
#include "hermes/messages.h"
#include "speechsdk/protocol.h"
#include "support/broker.h"
#include "support/fake_cloud.h"
#include "util/system_error.h"

namespace {

namespace fs = std::filesystem;
using namespace speakd::e2e;
using namespace speakd::bench;
using nlohmann::json;
using speakd::testing::BrokerOptions;
using speakd::testing::FakeAnswer;
using speakd::testing::FakeCloud;
using speakd::testing::PrivateBroker;
using speakd::testing::TestClient;

const std::string kSay(speakd::hermes::kSayTopic), kFinished(speakd::hermes::kSayFinishedTopic),
    kError(speakd::hermes::kErrorTopic);
// For the big say to go through the broker, and for speakd to get through it.
constexpr milliseconds kWait{300'000};

// The id of a sayFinished; "" when it is not the answer's shape.
std::string FinishedId(const std::string& message) {
  const json j = json::parse(message, nullptr, false);
  return j.is_object() && j.contains("id") && j["id"].is_string() ? j["id"].get<std::string>() : "";
}

// "14032 kB" as MiB.
double Mib(const std::string& field) { return std::atof(field.c_str()) / 1024.0; }

void Measure(const char* name, BrokerOptions broker_options, std::size_t mib,
             const std::string& binary, const FakeCloud& cloud, const TempDir& dir) {
  auto broker = PrivateBroker::Start(std::move(broker_options));
  if (!broker) Die("broker: " + broker.error());
  ProcessOptions options = SpeakdOptions(cloud, dir, "bin");
  if (!binary.empty()) options.binary = binary;
  fs::remove(options.stderr_path);
  options.env["SPEAKD_MQTT_URL"] = broker->Url();
  options.env["SPEAKD_SITE_ID"] = "size";
  auto speakd = StartSpeakd(options, kStartWait);
  if (!speakd) Die(speakd.error());
  const std::string connected = Info("mqtt: connected to " + broker->Url());
  const auto subscribed = [&] {
    for (const std::string& r : Records(ReadFile(options.stderr_path))) {
      if (r.starts_with(connected)) return true;
    }
    return false;
  };
  for (int i = 0; i < 4000 && !subscribed(); ++i) std::this_thread::sleep_for(milliseconds(5));
  if (!subscribed()) Die("speakd did not subscribe within 20 s:\n" + ReadFile(options.stderr_path));

  auto client = TestClient::Connect(*broker);
  if (!client) Die("broker: " + client.error());
  for (const std::string& topic : {kFinished, kError}) {
    if (auto ok = client->Subscribe(topic); !ok) Die(ok.error());
  }
  const pid_t pid = speakd->process.Pid();
  std::this_thread::sleep_for(milliseconds(500));
  const double idle_rss = Mib(StatusField(pid, "VmRSS")), idle_hwm = Mib(StatusField(pid, "VmHWM"));

  const std::string head = R"({"text":"big","id":"big","pad":")", tail = R"("})";
  std::string big = head + std::string(mib * 1024 * 1024 - head.size() - tail.size(), 'x') + tail;
  const auto t0 = Clock::now();
  if (auto sent = client->Publish(kSay, big, kWait); !sent) Die("the big say: " + sent.error());
  big = std::string();
  if (auto sent = client->Publish(kSay, R"({"text":"small","id":"small"})"); !sent) {
    Die("the small say: " + sent.error());
  }
  bool big_spoken = false, small_answered = false;
  while (!small_answered) {
    const auto finished = client->Next(kFinished, kWait);
    if (!finished) Die("no sayFinished for the small say within 5 minutes");
    const std::string id = FinishedId(*finished);
    big_spoken |= id == "big";
    small_answered = id == "small";
  }
  const double seconds = Millis(Clock::now() - t0) / 1000.0;
  std::string big_became = big_spoken ? "spoken" : "never delivered";
  while (auto error = client->Next(kError, milliseconds(200))) {
    const json j = json::parse(*error, nullptr, false);
    if (j.is_object() && j.contains("error") && j["error"].is_string()) {
      big_became = "refused: " + j["error"].get<std::string>();
    }
  }
  std::printf("%-22s %10.1f %10.1f %12.1f %12.1f %8.2f   %s\n", name, idle_rss, idle_hwm,
              Mib(StatusField(pid, "VmHWM")), Mib(StatusField(pid, "VmRSS")), seconds,
              big_became.c_str());
  speakd->process.Kill();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string usage = "usage: mqtt_size_bench [--mb N] [--speakd PATH], N at least 1";
  long mib = 100;
  std::string binary;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--mb") {
      mib = std::atol(argv[i + 1]);
    } else if (flag == "--speakd") {
      binary = argv[i + 1];
    } else {
      Die(usage);
    }
  }
  if (argc % 2 == 0 || mib < 1) Die(usage);

  FakeCloud cloud;
  cloud.On(speechsdk::protocol::kSynthesisPath, [](const speakd::testing::FakeRequest&) {
    return FakeAnswer{.content_type = "audio/mp3", .body = "ID3 said"};
  });
  const auto made = TempDir::Make("mqtt-size-bench");
  if (!made) Die("mkdtemp: " + speakd::util::SystemReason(made.error()));
  const TempDir& dir = *made;
  fs::create_directory(dir / "bin");
  fs::create_directory(dir / "player");
  fs::create_symlink(FAKE_PLAYER_BINARY, dir / "bin/mplayer");

  std::printf("speakd: %s; a say of %ld MiB\n", binary.empty() ? "this tree's" : binary.c_str(),
              mib);
  std::printf("%-22s %10s %10s %12s %12s %8s   %s\n", "broker", "idle RSS", "idle HWM", "HWM after",
              "RSS after", "s", "the big say");
  Measure("mosquitto (MQTT 5)", {}, static_cast<std::size_t>(mib), binary, cloud, dir);
  Measure("3.1.1 only (front)", {.mqtt311_only = true}, static_cast<std::size_t>(mib), binary,
          cloud, dir);
  return 0;
}
