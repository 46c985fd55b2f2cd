#include "speakd/player.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "util/temp_dir.h"

namespace speakd {
namespace {

namespace fs = std::filesystem;

// Googletest builds a new fixture for each test, so each starts with its own directory tree and no
// leftover links or run records. The four subdirectories serve as PATH entries: a file without
// execute bits, an executable one the kernel cannot load, a directory with the program's name, and
// nothing at all until Link adds to it.
class PlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"plain", "exec", "dir", "empty"}) fs::create_directory(dir / sub);
    std::ofstream(dir / "plain/mplayer") << "not executable";
    std::ofstream(dir / "exec/mplayer") << "no interpreter line, so not a program";
    fs::permissions(dir / "exec/mplayer", fs::perms::owner_all);
    fs::create_directory(dir / "dir/mplayer");
    // Copied into a string, because the setenv calls that follow may invalidate the pointer getenv
    // returned.
    if (const char* p = std::getenv("PATH")) saved_path = p;
  }
  void TearDown() override { setenv("PATH", saved_path.c_str(), 1); }
  // create_symlink throws when the name is already taken, so a test that wants another target in
  // the same subdirectory must remove the old link first.
  void Link(const std::string& sub, const char* target) {
    fs::create_symlink(target, dir / sub + "/mplayer");
  }

  const util::TempDir dir = util::TempDir::Make("speakd-player-test").value();
  std::string saved_path;
};

TEST_F(PlayerTest, LookPathTakesTheFirstExecutableNonDirectory) {
  const std::string not_found = "exec: \"mplayer\": executable file not found in $PATH";
  const std::string p = dir / "plain", e = dir / "exec", d = dir / "dir", n = dir / "empty";
  // The first two entries do hold an mplayer, but one lacks an execute bit and the other is a
  // directory; the search has to go on past both to reach the third.
  EXPECT_EQ(LookPath("mplayer", (p + ":" + d + ":" + e).c_str()).value(), e + "/mplayer");
  EXPECT_EQ(LookPath("mplayer", (n + ":" + p + ":" + d).c_str()).error(), not_found);
  EXPECT_EQ(LookPath("mplayer", "").error(), not_found);
  EXPECT_EQ(LookPath("mplayer", nullptr).error(), not_found);

  // An empty entry is the current directory.
  const auto cwd = fs::current_path();
  fs::current_path(e);
  // The doubled colon puts an empty entry between the two directories. The first has no mplayer,
  // so the match comes from the current directory, which is the executable one at this moment.
  const auto here = LookPath("mplayer", (n + "::" + p).c_str());
  // Put back before the result is looked at: value() throws when nothing was found, and later
  // tests would then run in the wrong directory.
  fs::current_path(cwd);
  EXPECT_EQ(here.value(), "./mplayer");
}

// Goes through three stages at which RunPlayer can fail: the lookup, the spawn, and the exit
// status. The argument need not name a real file, since true and false ignore it.
TEST_F(PlayerTest, RunPlayerReportsHowThePlayerEnded) {
  Link("empty", "/bin/true");
  setenv("PATH", (dir / "empty").c_str(), 1);
  EXPECT_TRUE(RunPlayer("mplayer", "/tmp/x.mp3").has_value());

  // PATH stays the same while the link behind it changes; this works because RunPlayer repeats the
  // lookup on each call.
  fs::remove(dir / "empty/mplayer");
  Link("empty", "/bin/false");
  EXPECT_EQ(RunPlayer("mplayer", "/tmp/x.mp3").error(), "exit status 1");

  // The execute bit is enough for LookPath, so the failure comes only from the exec. posix_spawn
  // returns that error itself, which is why the text has the fork/exec form and not an exit
  // status.
  setenv("PATH", (dir / "exec").c_str(), 1);
  EXPECT_EQ(RunPlayer("mplayer", "x").error(),
            "fork/exec " + dir / "exec/mplayer" + ": exec format error");

  setenv("PATH", (dir / "plain").c_str(), 1);
  EXPECT_EQ(RunPlayer("mplayer", "x").error(),
            "exec: \"mplayer\": executable file not found in $PATH");
}

// The statuses are built by hand in Linux's layout: the exit code in the second byte, the signal
// in the low seven bits, and 0x80 for a core dump. Signal 34 lies beyond the name table, so the
// prefix meets the numbered fallback and the word appears twice.
TEST(ExitText, StatusesAndSignals) {
  EXPECT_EQ(ExitText(3 << 8), "exit status 3");
  EXPECT_EQ(ExitText(SIGKILL), "signal: killed");
  EXPECT_EQ(ExitText(SIGSEGV | 0x80), "signal: segmentation fault (core dumped)");
  EXPECT_EQ(ExitText(SIGTERM), "signal: terminated");
  EXPECT_EQ(ExitText(34), "signal: signal 34");
}

// The names are spelled out again here so that a shifted or missing table entry shows up. The last
// three rows test the bounds: 0 must not return the table's null entry, 32 is one past its end,
// and a negative number must not be used as an index.
TEST(SignalName, EveryNumberedSignal) {
  const std::pair<int, std::string_view> names[] = {{1, "hangup"},
                                                    {2, "interrupt"},
                                                    {3, "quit"},
                                                    {4, "illegal instruction"},
                                                    {5, "trace/breakpoint trap"},
                                                    {6, "aborted"},
                                                    {7, "bus error"},
                                                    {8, "floating point exception"},
                                                    {9, "killed"},
                                                    {10, "user defined signal 1"},
                                                    {11, "segmentation fault"},
                                                    {12, "user defined signal 2"},
                                                    {13, "broken pipe"},
                                                    {14, "alarm clock"},
                                                    {15, "terminated"},
                                                    {16, "stack fault"},
                                                    {17, "child exited"},
                                                    {18, "continued"},
                                                    {19, "stopped (signal)"},
                                                    {20, "stopped"},
                                                    {21, "stopped (tty input)"},
                                                    {22, "stopped (tty output)"},
                                                    {23, "urgent I/O condition"},
                                                    {24, "CPU time limit exceeded"},
                                                    {25, "file size limit exceeded"},
                                                    {26, "virtual timer expired"},
                                                    {27, "profiling timer expired"},
                                                    {28, "window changed"},
                                                    {29, "I/O possible"},
                                                    {30, "power failure"},
                                                    {31, "bad system call"},
                                                    {0, "signal 0"},
                                                    {32, "signal 32"},
                                                    {-1, "signal -1"}};
  for (const auto& [number, name] : names) EXPECT_EQ(SignalName(number), name) << number;
}

}  // namespace
}  // namespace speakd
