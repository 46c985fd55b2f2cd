/*
 * Runs RunPlayer and LookPath against a private directory tree and checks which program is found,
 * how its end is reported and how it is stopped. PATH points into that tree, so "mplayer" means
 * whatever a test has put there. The derived fixture links a scripted program under that name: a
 * test writes a control file, runs the player, compares the error and reads back the records in
 * runs/run-N, numbered from 1 in order of start. PATH, working directory and signal state outlive
 * a test, so they are put back. The last tests feed the output buffer and status texts directly.
 */
#include "player/player.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "util/file.h"
#include "util/temp_dir.h"

namespace speakd {
namespace {

namespace fs = std::filesystem;

// The four directories are four kinds of PATH entry: a file without execute permission, an
// executable file the kernel cannot run, a directory with the program's name, and nothing at all.
// Link fills the last one.
class PlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"plain", "exec", "dir", "empty"}) fs::create_directory(dir / sub);
    std::ofstream(dir / "plain/mplayer") << "not executable";
    std::ofstream(dir / "exec/mplayer") << "no interpreter line, so not a program";
    // With the execute bit set the lookup accepts this file, and the failure moves on to the exec
    // itself.
    fs::permissions(dir / "exec/mplayer", fs::perms::owner_all);
    fs::create_directory(dir / "dir/mplayer");
    // Copied into a string because a later setenv may invalidate the pointer getenv returned.
    if (const char* p = std::getenv("PATH")) saved_path = p;
  }
  // The environment belongs to the whole process, so a PATH left pointing into the removed
  // directory would reach the tests that run afterwards.
  void TearDown() override { setenv("PATH", saved_path.c_str(), 1); }
  // create_symlink throws when the name is taken, so a test that links twice into one directory
  // has to remove the first link.
  void Link(const std::string& sub, const char* target) {
    fs::create_symlink(target, dir / sub + "/mplayer");
  }

  // GoogleTest builds a new fixture object for each test, so no two tests share a directory. If it
  // cannot be made, value() throws before SetUp runs.
  const util::TempDir dir = util::TempDir::Make("speakd-player-test").value();
  std::string saved_path;
};

TEST_F(PlayerTest, LookPathTakesTheFirstExecutableNonDirectory) {
  const std::string not_found = "exec: \"mplayer\": executable file not found in $PATH";
  const std::string p = dir / "plain", e = dir / "exec", d = dir / "dir", n = dir / "empty";
  // "plain" is passed over for lack of execute permission and "dir" because its mplayer is a
  // directory, so the third entry wins.
  EXPECT_EQ(LookPath("mplayer", (p + ":" + d + ":" + e).c_str()).value(), e + "/mplayer");
  EXPECT_EQ(LookPath("mplayer", (n + ":" + p + ":" + d).c_str()).error(), not_found);
  // An empty list and a null one give the same error text as a list without a match.
  EXPECT_EQ(LookPath("mplayer", "").error(), not_found);
  EXPECT_EQ(LookPath("mplayer", nullptr).error(), not_found);

  // An empty entry is the current directory.
  const auto cwd = fs::current_path();
  // The working directory is process-wide. It is restored before the expectation below, whose
  // value() throws when the lookup failed and would otherwise leave the later tests in here.
  fs::current_path(e);
  // For entries N and P this builds "N::P", and the gap between the colons is the empty entry. The
  // match comes back relative, as "./mplayer", not as the full path of the directory.
  const auto here = LookPath("mplayer", (n + "::" + p).c_str());
  fs::current_path(cwd);
  EXPECT_EQ(here.value(), "./mplayer");
}

TEST_F(PlayerTest, RunPlayerReportsHowThePlayerEnded) {
  Link("empty", "/bin/true");
  setenv("PATH", (dir / "empty").c_str(), 1);
  EXPECT_TRUE(RunPlayer("mplayer", "/tmp/x.mp3").has_value());

  // Removes the link itself, not the program it points to, and frees the name for the next one.
  fs::remove(dir / "empty/mplayer");
  Link("empty", "/bin/false");
  EXPECT_EQ(RunPlayer("mplayer", "/tmp/x.mp3").error(), "exit status 1");

  setenv("PATH", (dir / "exec").c_str(), 1);
  // The lookup succeeded here, so the message carries the resolved path. In the next case the
  // lookup itself fails, and the message has the bare name.
  EXPECT_EQ(RunPlayer("mplayer", "x").error(),
            "fork/exec " + dir / "exec/mplayer" + ": exec format error");

  setenv("PATH", (dir / "plain").c_str(), 1);
  EXPECT_EQ(RunPlayer("mplayer", "x").error(),
            "exec: \"mplayer\": executable file not found in $PATH");
}

// The stand-in player as mplayer, told by its control file what to write to standard error and
// how to end. Its "limit" guard ends it by SIGALRM should the reader ever leave it blocked.
class ChattyPlayerTest : public PlayerTest {
 protected:
  // The base SetUp goes first because it creates the "empty" directory linked into here. PATH then
  // holds that directory alone, so no installed mplayer can be picked up.
  void SetUp() override {
    PlayerTest::SetUp();
    fs::create_directory(dir / "runs");
    Link("empty", FAKE_PLAYER_BINARY);
    setenv("PATH", (dir / "empty").c_str(), 1);
    setenv("FAKE_PLAYER_DIR", (dir / "runs").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("FAKE_PLAYER_DIR");
    PlayerTest::TearDown();
  }
  // Each call rewrites the control file and starts at most one player, so the n-th start in a test
  // is the one recorded under run-n. The control file also serves as the audio file handed to the
  // player.
  std::expected<void, std::string> Play(const std::string& control,
                                        const std::optional<Duration>& limit = std::nullopt,
                                        std::stop_token stop = {}) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the player can read it.
    std::ofstream(dir / "runs/control") << "limit 60\n" << control;
    return RunPlayer("mplayer", (dir / "runs/control").c_str(), limit, std::move(stop));
  }
  // The error's text, or "" for success.
  static std::string Outcome(const std::expected<void, std::string>& played) {
    return played ? std::string() : played.error();
  }
  // Reaped before RunPlayer returned: the process id of run n is free again.
  void ExpectReaped(int run, const char* name) const {
    // The ASSERT below leaves this helper only; the calling test goes on with its next case.
    const auto pid = util::ReadFile(dir / ("runs/run-" + std::to_string(run) + "/pid"));
    ASSERT_TRUE(pid.has_value()) << name;
    // Cleared so that an ESRCH left by an earlier call cannot satisfy the check below.
    errno = 0;
    // Signal 0 delivers nothing and just tests whether the process exists. A dead child that
    // nobody has waited for still exists, so ESRCH shows that it was reaped and not merely that it
    // ended.
    EXPECT_EQ(::kill(static_cast<pid_t>(std::stol(*pid)), 0), -1) << name;
    EXPECT_EQ(errno, ESRCH) << name;
  }
  // The tests look for "argv" (the player has started), "end" (it got through its control file)
  // and "term" (it noted a SIGTERM).
  bool Recorded(int run, const char* name) const {
    return fs::exists(dir / ("runs/run-" + std::to_string(run) + "/" + name));
  }
};

TEST_F(ChattyPlayerTest, NoAudioDeviceAfterACleanExitIsAFailure) {
  const std::string line(kNoSoundLine);
  const std::string no_sound = "mplayer: " + line;
  // A bad exit status or a signal outranks the line; the line counts after a clean exit, and only
  // as a whole line, less one CR. The 1 MiB case is far more than a pipe holds, so the player
  // would block for good unless its output is read while it runs. With standard error closed
  // early, the end of the output must not be taken for the end of the player.
  const struct {
    const char* name;
    std::string control;
    std::string error;  // empty: success
  } cases[] = {
      {"the line", "say Playing x.mp3.\nsay " + line + "\n", no_sound},
      {"the line ended by CR LF", "say " + line + "\r\n", no_sound},
      {"a non-zero exit keeps its text", "say " + line + "\nexit 3\n", "exit status 3"},
      {"a signal keeps its text", "say " + line + "\nsignal 9\n", "signal: killed"},
      {"other output", "say Failed to open LIRC support.\nsay AO: [alsa] 48000Hz\n", ""},
      {"the text inside another line", "say [AO] " + line + "\nsay " + line + " x\n", ""},
      {"1 MiB of noise", "noise 1048576\n", ""},
      {"the line after 64 KiB of noise", "noise 65536\nsay " + line + "\n", no_sound},
      // Only the end of the output is kept, and the line is what mplayer says as it gives up:
      // one that scrolled away long before the end is not taken as the outcome.
      {"the line before 64 KiB of noise", "say " + line + "\nnoise 65536\n", ""},
      {"standard error closed while playing", "close-stderr\nsleep 300\n", ""},
      {"the line, then standard error closed", "say " + line + "\nclose-stderr\nsleep 300\n",
       no_sound},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(Play(c.control)), c.error) << c.name;
  }
}

// What mplayer says after a clean exit when its file held no audio it could read: as it says it,
// random bytes named .mp3 give the first two lines, a file it cannot open the last two.
TEST_F(ChattyPlayerTest, AFileThatIsNotAudioAfterACleanExitIsAFailure) {
  const std::string file = dir / "runs/control";  // what Play gives the player
  const std::string unknown(kUnknownFormatLine), unreadable(kUnreadableStreamLine);
  // The expected line contains the very path the player was given. "Failed to open PATH.conf."
  // starts with the same text but is a different line, so that case counts as success.
  const std::string unopened = "Failed to open " + file + ".";
  const struct {
    const char* name;
    std::string control;
    std::string error;  // empty: success
  } cases[] = {
      {"an unknown format", "say Playing x.mp3.\nsay " + unknown + "\n", "mplayer: " + unknown},
      {"bytes that are no stream",
       "say [mp3 @ 0x7f1bf6e8ace0]Failed to read frame size: Could not seek to 21023.\nsay " +
           unreadable + "\n",
       "mplayer: " + unreadable},
      {"ended by CR LF", "say " + unreadable + "\r\n", "mplayer: " + unreadable},
      {"a file it cannot open", "say File not found: '" + file + "'\nsay " + unopened + "\n",
       "mplayer: " + unopened},
      {"another file it cannot open", "say Failed to open " + file + ".conf.\n", ""},
      {"the text inside another line", "say [demux] " + unknown + "\nsay " + unreadable + " x\n",
       ""},
      {"a non-zero exit keeps its text", "say " + unknown + "\nexit 1\n", "exit status 1"},
      // Should both be there, the device's line is the one told, as before.
      {"with the no-sound line", "say " + unknown + "\nsay " + std::string(kNoSoundLine) + "\n",
       "mplayer: " + std::string(kNoSoundLine)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(Play(c.control)), c.error) << c.name;
  }
}

TEST_F(ChattyPlayerTest, APlayerPastItsLimitIsStoppedAndReaped) {
  using std::chrono::steady_clock;
  // The "1s" parsed here comes back word for word in the message expected below.
  const Duration limit = ParseDuration("1s").value();
  const std::string stopped = "mplayer ran longer than 1s and was stopped";
  const struct {
    const char* name;
    std::string control;
    std::string error;  // empty: success
    // A plain hang dies of SIGTERM before it can note anything, so termed is false there. It is
    // true just for the case that traps the signal and then has to be killed.
    bool ends, termed;  // whether it got to its end, and noted a SIGTERM
  } cases[] = {
      {"hangs", "sleep 60000\n", stopped, false, false},
      {"ignores SIGTERM, so is killed", "trap-term\nsleep 60000\n", stopped, false, true},
      {"hangs with standard error closed", "close-stderr\nsleep 60000\n", stopped, false, false},
      {"finishes in time", "sleep 50\n", "", true, false},
      {"fails in time", "exit 3\n", "exit status 3", true, false},
  };
  // Must keep step with the calls to Play, since it picks the run directory to inspect.
  int run = 0;
  for (const auto& c : cases) {
    const auto start = steady_clock::now();
    EXPECT_EQ(Outcome(Play(c.control, limit)), c.error) << c.name;
    const auto took = steady_clock::now() - start;
    ++run;
    EXPECT_EQ(Recorded(run, "end"), c.ends) << c.name;
    EXPECT_EQ(Recorded(run, "term"), c.termed) << c.name;
    ExpectReaped(run, c.name);
    // The cases that finish in time have no lower bound to check.
    if (c.error != stopped) continue;
    // Stopped once its limit had passed and not at twice it (plus the grace when it ignored the
    // SIGTERM). Both bounds hold whatever the load: the limit is counted from a moment after
    // start, and a whole limit is left as slack above.
    const auto grace =
        c.termed ? std::chrono::milliseconds(kStopGrace) : std::chrono::milliseconds(0);
    // With the 1 s limit, a player that dies of SIGTERM must take at least 1 s and less than 2 s.
    // One that ignores it must take at least 1 s plus kStopGrace and less than 2 s plus
    // kStopGrace.
    EXPECT_GE(took, limit.length + grace) << c.name;
    EXPECT_LT(took, 2 * limit.length + grace) << c.name;
  }
}

TEST_F(ChattyPlayerTest, AStopRequestStopsThePlayerAsItsLimitDoes) {
  const struct {
    const char* name;
    std::string control;
    bool termed;  // it noted the SIGTERM (and was killed after the grace)
  } cases[] = {
      {"hangs", "sleep 60000\n", false},
      {"ignores SIGTERM, so is killed", "trap-term\nsleep 60000\n", true},
      {"hangs with standard error closed", "close-stderr\nsleep 60000\n", false},
  };
  int run = 0;
  for (const auto& c : cases) {
    // Counted up before the thread starts, because the thread reads run by reference while the
    // player is running.
    ++run;
    std::stop_source stop;
    // The request comes once the player has recorded its start (a bounded wait).
    std::thread requester([&] {
      // Waits for at most 2000 * 5 ms = 10 s. The request is then made in any case, because
      // RunPlayer has no limit here and would otherwise wait for the player's own guard.
      for (int i = 0; i < 2000 && !Recorded(run, "argv"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      stop.request_stop();
    });
    std::ofstream(dir / "runs/control") << "limit 60\n" << c.control;
    const auto played =
        RunPlayer("mplayer", (dir / "runs/control").c_str(), std::nullopt, stop.get_token());
    // Joined before any check, since destroying a thread that is still joinable ends the program,
    // and stop must outlive the thread that uses it.
    requester.join();
    EXPECT_EQ(Outcome(played), "mplayer was stopped") << c.name;
    EXPECT_FALSE(Recorded(run, "end")) << c.name;
    EXPECT_EQ(Recorded(run, "term"), c.termed) << c.name;
    ExpectReaped(run, c.name);
  }

  // Requested before: no player is started.
  std::stop_source before;
  before.request_stop();
  EXPECT_EQ(Outcome(Play("", std::nullopt, before.get_token())), "mplayer was stopped");
  // Three cases ran above, so a fourth start would have left run-4.
  EXPECT_FALSE(fs::exists(dir / ("runs/run-" + std::to_string(run + 1))));
}

TEST_F(ChattyPlayerTest, ThePlayerStartsWithNoSignalIgnoredOrBlocked) {
  // As in the service: SIGPIPE ignored, and a request thread may have signals blocked.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  // This changes the mask of the calling thread alone, which is also the thread that starts the
  // player.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  const auto played = Play("");
  // Both settings are restored before the assertion, which returns from the test when it fails.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  std::signal(SIGPIPE, previous);
  ASSERT_TRUE(played.has_value()) << played.error();

  // "SigBlk:\t0000000000000000" and "SigIgn:\t...": the signals 1 to 31 only, since the C
  // library keeps two real-time signals of its own ignored in a spawned child.
  const std::string signals = util::ReadFile(dir / "runs/run-1/signals").value_or("");
  for (const char* key : {"SigBlk:", "SigIgn:"}) {
    const auto at = signals.find(key);
    ASSERT_NE(at, std::string::npos) << signals;
    // Both keys are 7 characters long, and stoull skips the tab that follows before it reads the
    // hexadecimal digits.
    const std::uint64_t mask = std::stoull(signals.substr(at + 7), nullptr, 16);
    // Bit n-1 stands for signal n. An inherited SIGPIPE (13) would show as 0x1000 in SigIgn and a
    // blocked SIGUSR1 (10) as 0x200 in SigBlk.
    EXPECT_EQ(mask & 0x7fffffffu, 0u) << key << " " << signals;
  }
  // Standard error is a pipe now; 0 and 1 stay /dev/null and nothing else is inherited.
  const std::string fds = util::ReadFile(dir / "runs/run-1/fds").value_or("");
  EXPECT_TRUE(fds.starts_with("0 /dev/null\n1 /dev/null\n2 pipe:[")) << fds;
  // One line per descriptor, so three line breaks mean that 0, 1 and 2 are all there is.
  EXPECT_EQ(std::count(fds.begin(), fds.end(), '\n'), 3) << fds;
}

TEST(PlayerOutputTail, KeepsTheLastWholeLinesWithinItsSize) {
  const std::string line(kNoSoundLine);
  // Ten bytes short of the limit, so one filler line fits but leaves no room for the searched line
  // beside it. Two fillers in a row make a line that cannot be kept whole.
  const std::string filler(PlayerOutputTail::kKeep - 10, 'n');
  // In "pushed out" the filler and "x" with their breaks take kKeep - 7 bytes, so the searched
  // line no longer fits whole. In "the rest of a line too long" the text directly follows the
  // fillers without a break, so it is the end of a longer line and must not match; "end\n" in the
  // next case closes that long line first.
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    bool has_line;
  } cases[] = {
      {"in one piece", {"a\n" + line + "\nb\n"}, true},
      {"split over pieces", {"a\nCould not open/ini", "tialize audio device -> no sound.", "\n"},
       true},
      {"as the last line without a break", {line}, true},
      {"with CR LF", {line + "\r\n"}, true},
      {"with two CRs", {line + "\r\r\n"}, false},
      {"pushed out by later lines", {line + "\n", filler + "\n", "x\n"}, false},
      {"the rest of a line too long to keep", {filler + filler, line + "\n"}, false},
      {"after a line too long to keep", {filler + filler, "end\n" + line + "\n"}, true},
      {"kept while it fits", {filler + "\n", line + "\n"}, true},
  };
  for (const auto& c : cases) {
    PlayerOutputTail tail;
    for (const std::string& piece : c.pieces) tail.Append(piece);
    EXPECT_EQ(tail.HasLine(line), c.has_line) << c.name << ": " << tail.Text();
    EXPECT_LE(tail.Text().size(), PlayerOutputTail::kKeep) << c.name;
    // Reads as an implication: when the last piece ended with a line break and something was kept,
    // the kept text ends with one too.
    EXPECT_TRUE(tail.Text().empty() || !c.pieces.back().ends_with('\n') ||
                tail.Text().ends_with('\n'))
        << c.name;
  }
}

TEST(ExitText, StatusesAndSignals) {
  // These are raw wait statuses: the exit code sits in bits 8 to 15, the signal in the low seven
  // bits, and 0x80 marks a core dump. So 3 << 8 = 768 is an exit with 3, while a bare 9 is death
  // by signal 9.
  EXPECT_EQ(ExitText(3 << 8), "exit status 3");
  EXPECT_EQ(ExitText(SIGKILL), "signal: killed");
  EXPECT_EQ(ExitText(SIGSEGV | 0x80), "signal: segmentation fault (core dumped)");
  EXPECT_EQ(ExitText(SIGTERM), "signal: terminated");
  EXPECT_EQ(ExitText(34), "signal: signal 34");
}

TEST(SignalName, EveryNumberedSignal) {
  // Written as Linux signal numbers, not SIG constants. The last three rows lie outside 1 to 31
  // and get the numbered fallback text.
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
