#include "player.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace speakd {
namespace {

namespace fs = std::filesystem;

class PlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/speakd-player-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    for (const char* sub : {"plain", "exec", "dir", "empty"}) fs::create_directory(dir + "/" + sub);
    std::ofstream(dir + "/plain/mplayer") << "not executable";
    std::ofstream(dir + "/exec/mplayer") << "no interpreter line, so not a program";
    fs::permissions(dir + "/exec/mplayer", fs::perms::owner_all);
    fs::create_directory(dir + "/dir/mplayer");
    if (const char* p = std::getenv("PATH")) saved_path = p;
  }
  void TearDown() override {
    setenv("PATH", saved_path.c_str(), 1);
    fs::remove_all(dir);
  }
  void Link(const std::string& sub, const char* target) {
    fs::create_symlink(target, dir + "/" + sub + "/mplayer");
  }

  std::string dir;
  std::string saved_path;
};

TEST_F(PlayerTest, LookPathTakesTheFirstExecutableNonDirectory) {
  const std::string not_found = "exec: \"mplayer\": executable file not found in $PATH";
  const std::string p = dir + "/plain", e = dir + "/exec", d = dir + "/dir", n = dir + "/empty";
  EXPECT_EQ(LookPath("mplayer", (p + ":" + d + ":" + e).c_str()).value(), e + "/mplayer");
  EXPECT_EQ(LookPath("mplayer", (n + ":" + p + ":" + d).c_str()).error(), not_found);
  EXPECT_EQ(LookPath("mplayer", "").error(), not_found);
  EXPECT_EQ(LookPath("mplayer", nullptr).error(), not_found);

  // An empty entry is the current directory.
  const auto cwd = fs::current_path();
  fs::current_path(e);
  const auto here = LookPath("mplayer", (n + "::" + p).c_str());
  fs::current_path(cwd);
  EXPECT_EQ(here.value(), "./mplayer");
}

TEST_F(PlayerTest, RunPlayerReportsHowThePlayerEnded) {
  Link("empty", "/bin/true");
  setenv("PATH", (dir + "/empty").c_str(), 1);
  EXPECT_TRUE(RunPlayer("mplayer", "/tmp/x.mp3").has_value());

  fs::remove(dir + "/empty/mplayer");
  Link("empty", "/bin/false");
  EXPECT_EQ(RunPlayer("mplayer", "/tmp/x.mp3").error(), "exit status 1");

  setenv("PATH", (dir + "/exec").c_str(), 1);
  EXPECT_EQ(RunPlayer("mplayer", "x").error(),
            "fork/exec " + dir + "/exec/mplayer: exec format error");

  setenv("PATH", (dir + "/plain").c_str(), 1);
  EXPECT_EQ(RunPlayer("mplayer", "x").error(),
            "exec: \"mplayer\": executable file not found in $PATH");
}

TEST(ExitText, StatusesAndSignals) {
  EXPECT_EQ(ExitText(3 << 8), "exit status 3");
  EXPECT_EQ(ExitText(SIGKILL), "signal: killed");
  EXPECT_EQ(ExitText(SIGSEGV | 0x80), "signal: segmentation fault (core dumped)");
  EXPECT_EQ(ExitText(SIGTERM), "signal: terminated");
  EXPECT_EQ(ExitText(34), "signal: signal 34");
}

TEST(SignalName, EveryNumberedSignal) {
  const char* names[] = {"hangup",
                         "interrupt",
                         "quit",
                         "illegal instruction",
                         "trace/breakpoint trap",
                         "aborted",
                         "bus error",
                         "floating point exception",
                         "killed",
                         "user defined signal 1",
                         "segmentation fault",
                         "user defined signal 2",
                         "broken pipe",
                         "alarm clock",
                         "terminated",
                         "stack fault",
                         "child exited",
                         "continued",
                         "stopped (signal)",
                         "stopped",
                         "stopped (tty input)",
                         "stopped (tty output)",
                         "urgent I/O condition",
                         "CPU time limit exceeded",
                         "file size limit exceeded",
                         "virtual timer expired",
                         "profiling timer expired",
                         "window changed",
                         "I/O possible",
                         "power failure",
                         "bad system call"};
  for (int i = 1; i <= 31; ++i) EXPECT_EQ(SignalName(i), names[i - 1]) << i;
  EXPECT_EQ(SignalName(0), "signal 0");
  EXPECT_EQ(SignalName(32), "signal 32");
}

}  // namespace
}  // namespace speakd
