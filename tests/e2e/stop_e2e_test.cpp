// How the built speakd ends on SIGTERM, SIGINT and SIGHUP: idle, in the middle of a playback, and
// as process 1 of a PID namespace, where the kernel drops a signal it has no handler for.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "hermes/messages.h"
#include "support/broker.h"
#include "support/fake_cloud.h"
#include "util/path.h"

namespace speakd::e2e {
namespace {

using testing::FakeCloud;

// Recognisable fake credentials of the real lengths (24 and 32 letters and digits).
constexpr std::string_view kApiKey = "StopApiKeyFake0123456789";
constexpr std::string_view kSecretKey = "StopSecretKeyFake0123456789abcde";

class StopTest : public ::testing::Test {
 protected:
  StopTest() {
    for (const char* sub : {"bin", "player", "work"}) std::filesystem::create_directory(Dir(sub));
    std::filesystem::create_symlink(FAKE_PLAYER_BINARY, Dir("bin/mplayer"));
    // Its guard ends the stand-in by SIGALRM should speakd never stop it.
    WriteFile(Dir("player/control"), "limit 60\n");
  }

  std::string Dir(std::string_view sub) const { return dir.Path() + "/" + std::string(sub); }

  ProcessOptions Options() const {
    return SpeakdOptions({SPEAKD_BINARY, SPEAKD_EMULATOR, dir.Path(), kApiKey, kSecretKey,
                          cloud.BaseURL(), cloud.CAFile()});
  }

  // The records speakd wrote, "level=L msg=..." each.
  std::vector<std::string> SpeakdRecords() const { return Records(ReadFile(Dir("stderr"))); }
  std::string Player(const char* name) const { return ReadFile(Dir("player/run-1/") + name); }

  // Waits (bounded) for the process to end: its wait status, or nullopt (with a failure).
  static std::optional<int> Ended(Process& process) {
    const auto status = process.WaitFor(kAnswerWait);
    EXPECT_TRUE(status.has_value()) << "it did not end in time";
    if (!status) return std::nullopt;
    return *status;
  }

  FakeCloud cloud;
  const TempDir dir = TempDir::Make("speakd-stop-e2e").value();
};

TEST_F(StopTest, EachStopSignalEndsAnIdleServiceByThatSignal) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    auto speakd = StartSpeakd(Options(), kStartWait);
    ASSERT_TRUE(speakd.has_value()) << speakd.error() << "\n" << ReadFile(Dir("stderr"));
    ASSERT_EQ(::kill(speakd->process.Pid(), signal), 0);
    const auto status = Ended(speakd->process);
    ASSERT_TRUE(status);
    EXPECT_EQ(DescribeStatus(*status), "signal " + std::to_string(signal));
    const std::string name = signal == SIGTERM ? "terminated"
                             : signal == SIGINT ? "interrupt"
                                                : "hangup";
    EXPECT_EQ(SpeakdRecords(), std::vector<std::string>{Info("stopping on signal: " + name)});
  }
}

// nohup's way: a stop signal ignored by whoever started speakd stays ignored.
TEST_F(StopTest, AStopSignalIgnoredFromTheStartStaysIgnored) {
  ProcessOptions o = Options();
  o.ignored_signals = {SIGHUP};
  auto speakd = StartSpeakd(o, kStartWait);
  ASSERT_TRUE(speakd.has_value()) << speakd.error() << "\n" << ReadFile(Dir("stderr"));
  ASSERT_EQ(::kill(speakd->process.Pid(), SIGHUP), 0);
  ASSERT_EQ(::kill(speakd->process.Pid(), SIGTERM), 0);
  const auto status = Ended(speakd->process);
  ASSERT_TRUE(status);
  EXPECT_EQ(DescribeStatus(*status), "signal " + std::to_string(SIGTERM));
  EXPECT_EQ(SpeakdRecords(), std::vector<std::string>{Info("stopping on signal: terminated")});
}

TEST_F(StopTest, ASigtermMidPlaybackStopsThePlayerAndRemovesTheFile) {
  // A player that notes the SIGTERM and plays on, so that it takes the SIGKILL after the grace.
  WriteFile(Dir("player/control"), "limit 60\ntrap-term\nsleep 60000\n");
  auto speakd = StartSpeakd(Options(), kStartWait);
  ASSERT_TRUE(speakd.has_value()) << speakd.error() << "\n" << ReadFile(Dir("stderr"));
  auto c = HttpConnection::Connect(speakd->port);
  ASSERT_TRUE(c.has_value()) << c.error();
  ASSERT_TRUE(c->SendGet("/?q=hello"));
  for (int i = 0; i < 4000 && !Exists(Dir("player/run-1/argv")); ++i) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  const std::vector<std::string> argv = Lines(Player("argv"));
  ASSERT_EQ(argv.size(), 2u) << "the player did not start";
  ASSERT_TRUE(Exists(argv[1]));

  ASSERT_EQ(::kill(speakd->process.Pid(), SIGTERM), 0);
  const auto status = Ended(speakd->process);
  ASSERT_TRUE(status);
  EXPECT_EQ(DescribeStatus(*status), "signal " + std::to_string(SIGTERM));

  EXPECT_TRUE(Exists(Dir("player/run-1/term"))) << "the player got SIGTERM first";
  EXPECT_FALSE(Exists(Dir("player/run-1/end"))) << "the player played to its end";
  // Killed and reaped: its process id is free again.
  errno = 0;
  EXPECT_EQ(::kill(static_cast<pid_t>(std::stol(Player("pid"))), 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(Exists(argv[1])) << "the file was left behind";
  EXPECT_EQ(SpeakdRecords(),
            (std::vector<std::string>{Info("tts content: hello"),
                                      Info("stopping on signal: terminated"),
                                      "level=error msg=\"play error: mplayer was stopped\""}));
}

// The broker's side of a stop: the say in progress is answered (its player stopped) before
// speakd says goodbye and ends.
TEST_F(StopTest, ASigtermMidSayAnswersItOnTheBrokerBeforeTheEnd) {
  auto broker = testing::PrivateBroker::Start();
  ASSERT_TRUE(broker.has_value()) << broker.error();
  WriteFile(Dir("player/control"), "limit 60\nsleep 60000\n");
  ProcessOptions o = Options();
  o.env["SPEAKD_MQTT_URL"] = broker->Url();
  auto speakd = StartSpeakd(o, kStartWait);
  ASSERT_TRUE(speakd.has_value()) << speakd.error() << "\n" << ReadFile(Dir("stderr"));
  auto client = testing::TestClient::Connect(*broker);
  ASSERT_TRUE(client.has_value()) << client.error();
  const std::string finished(hermes::kSayFinishedTopic), error(hermes::kErrorTopic);
  for (const std::string& topic : {finished, error}) {
    auto subscribed = client->Subscribe(topic);
    ASSERT_TRUE(subscribed.has_value()) << subscribed.error();
  }
  // A say published before speakd has subscribed would be lost.
  const std::string connected = Info("mqtt: connected to " + broker->Url());
  const auto has_connected = [&] {
    for (const std::string& r : SpeakdRecords()) {
      if (r == connected) return true;
    }
    return false;
  };
  for (int i = 0; i < 4000 && !has_connected(); ++i) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_TRUE(has_connected()) << ReadFile(Dir("stderr"));
  auto published = client->Publish(std::string(hermes::kSayTopic), R"({"text":"hi","id":"s1"})");
  ASSERT_TRUE(published.has_value()) << published.error();
  for (int i = 0; i < 4000 && !Exists(Dir("player/run-1/argv")); ++i) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_TRUE(Exists(Dir("player/run-1/argv"))) << "the player did not start";

  ASSERT_EQ(::kill(speakd->process.Pid(), SIGTERM), 0);
  EXPECT_EQ(client->Next(error, kAnswerWait),
            R"({"error":"mplayer was stopped","siteId":"default","id":"s1"})");
  EXPECT_EQ(client->Next(finished, kAnswerWait),
            R"({"id":"s1","siteId":"default","sessionId":null})");
  const auto status = Ended(speakd->process);
  ASSERT_TRUE(status);
  EXPECT_EQ(DescribeStatus(*status), "signal " + std::to_string(SIGTERM));
}

// The process id of the first process whose parent is parent, or -1.
pid_t ChildOf(pid_t parent) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (const dirent* e = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid <= 0) continue;
    // "PID (COMMAND) STATE PPID ...": the command may hold spaces and parentheses.
    const std::string stat = ReadFile("/proc/" + std::string(e->d_name) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    if (std::atol(stat.c_str() + close + 4) == parent) {
      found = pid;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

TEST_F(StopTest, AsProcessOneItExitsWith128PlusTheSignal) {
  if (!std::string(SPEAKD_EMULATOR).empty()) {
    GTEST_SKIP() << "under an emulator, process 1 would be the emulator, not speakd";
  }
  const auto unshare = util::FindInPath("unshare", std::getenv("PATH"));
  if (!unshare) GTEST_SKIP() << "no unshare program in PATH";
  // A new PID namespace needs privileges (root, or CAP_SYS_ADMIN).
  ProcessOptions probe;
  probe.binary = *unshare;
  probe.args = {"--pid", "--fork", "/bin/true"};
  probe.stderr_path = Dir("probe.stderr");
  auto probing = Spawn(probe);
  ASSERT_TRUE(probing.has_value()) << probing.error();
  const auto probed = Ended(*probing);
  ASSERT_TRUE(probed);
  if (*probed != 0) {
    GTEST_SKIP() << "unshare cannot make a PID namespace here: " << ReadFile(probe.stderr_path);
  }

  // unshare forks speakd as process 1 of the new namespace and exits with its status. A start
  // that loses its port to someone else is tried again on another.
  ProcessOptions o = Options();
  o.binary = *unshare;
  o.emulator.clear();
  std::optional<Process> started;
  bool listening = false;
  for (int attempt = 0; attempt < 3 && !listening; ++attempt) {
    const std::uint16_t port = FreePort();
    o.args = {"--pid", "--fork", SPEAKD_BINARY, "-addr", "127.0.0.1:" + std::to_string(port)};
    auto spawned = Spawn(o);
    ASSERT_TRUE(spawned.has_value()) << spawned.error();
    started.emplace(std::move(*spawned));
    for (int i = 0; i < 4000 && !listening && started->Running(); ++i) {
      listening = HttpConnection::Connect(port).has_value();
      if (!listening) std::this_thread::sleep_for(milliseconds(5));
    }
  }
  ASSERT_TRUE(listening) << ReadFile(Dir("stderr"));
  Process& process = *started;
  const pid_t speakd = ChildOf(process.Pid());
  ASSERT_GT(speakd, 0) << "speakd is not unshare's child";

  // Sent from outside the namespace, as a container's manager does.
  ASSERT_EQ(::kill(speakd, SIGTERM), 0);
  const auto status = Ended(process);
  ASSERT_TRUE(status);
  EXPECT_EQ(DescribeStatus(*status), "exit 143");
  EXPECT_EQ(SpeakdRecords(), std::vector<std::string>{Info("stopping on signal: terminated")});
}

}  // namespace
}  // namespace speakd::e2e
