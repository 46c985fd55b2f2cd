#include "player/chime.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "player/player.h"
#include "util/file.h"
#include "util/temp_dir.h"

namespace speakd {
namespace {

namespace fs = std::filesystem;

// The stand-in player as mplayer, told by its control file how to play the chime.
class ChimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir / "bin");
    fs::create_directory(dir / "runs");
    fs::create_symlink(FAKE_PLAYER_BINARY, dir / "bin/mplayer");
    std::ofstream(dir / "chime.wav") << "RIFF";
    if (const char* p = std::getenv("PATH")) saved_path = p;
    // PATH is replaced, not extended, so an installed mplayer can't be picked up and removing the
    // link makes the lookup fail.
    setenv("PATH", (dir / "bin").c_str(), 1);
    setenv("FAKE_PLAYER_DIR", (dir / "runs").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("FAKE_PLAYER_DIR");
    setenv("PATH", saved_path.c_str(), 1);
  }
  // Replaces the previous control file, and has closed it by the time it returns, so the next
  // player reads it whole.
  void Control(const std::string& control) {
    std::ofstream(dir / "runs/control") << "limit 60\n" << control;
  }
  ChimePlayback Start(std::optional<Duration> limit = std::nullopt) {
    return ChimePlayback::Start("mplayer", dir / "chime.wav", std::move(limit));
  }
  bool Recorded(int run, const char* name) const {
    return fs::exists(dir / ("runs/run-" + std::to_string(run) + "/" + name));
  }
  // Waits (bounded) until run has recorded its start.
  bool Started(int run) const {
    // At most 2000 waits of 5 ms, about 10 seconds.
    for (int i = 0; i < 2000 && !Recorded(run, "argv"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Recorded(run, "argv");
  }
  // Signal 0 sends nothing and only asks whether the process exists. One that has ended but was
  // not waited for still counts, so ESRCH shows that it was reaped too.
  void ExpectReaped(int run, const char* name) const {
    const auto pid = util::ReadFile(dir / ("runs/run-" + std::to_string(run) + "/pid"));
    ASSERT_TRUE(pid.has_value()) << name;
    errno = 0;
    EXPECT_EQ(::kill(static_cast<pid_t>(std::stol(*pid)), 0), -1) << name;
    EXPECT_EQ(errno, ESRCH) << name;
  }
  // Success becomes an empty string, so one comparison covers both results and prints the reason
  // when it fails.
  static std::string Outcome(const std::expected<void, std::string>& played) {
    return played ? std::string() : played.error();
  }

  const util::TempDir dir = util::TempDir::Make("speakd-chime-test").value();
  std::string saved_path;
};

TEST_F(ChimeTest, PlaysInTheBackgroundAsATextsPlayerDoes) {
  Control("await go\n");
  ChimePlayback chime = Start();
  // Start has returned while the player waits for its go.
  ASSERT_TRUE(Started(1));
  // The player is still held by its control file, so a Start that waited for the end would never
  // get here.
  EXPECT_FALSE(Recorded(1, "end"));
  std::ofstream(dir / "runs/go") << "";
  const auto played = chime.Wait();
  EXPECT_TRUE(played.has_value()) << played.error();
  // The first argument is the name as given, not the path found for it.
  EXPECT_EQ(util::ReadFile(dir / "runs/run-1/argv").value_or(""),
            "mplayer\n" + dir / "chime.wav" + "\n");
  EXPECT_EQ(util::ReadFile(dir / "runs/run-1/content").value_or(""), "RIFF");
  ExpectReaped(1, "played");
  // The thread is joined already, so this Wait only returns the stored outcome.
  EXPECT_EQ(Outcome(chime.Wait()), "");  // the outcome stays
  chime.Stop();                          // and a stop after the end changes nothing
  EXPECT_EQ(Outcome(chime.Wait()), "");
}

TEST_F(ChimeTest, AFailureIsTheReason) {
  const std::string no_sound(kNoSoundLine);
  // The last case exits with status 0; RunPlayer makes it a failure because of the line on
  // standard error.
  const struct {
    const char* name;
    std::string control;
    std::string error;
  } cases[] = {
      {"exit status", "exit 3\n", "exit status 3"},
      {"a signal", "signal 9\n", "signal: killed"},
      {"no audio device", "say " + no_sound + "\n", "mplayer: " + no_sound},
  };
  for (const auto& c : cases) {
    Control(c.control);
    EXPECT_EQ(Outcome(Start().Wait()), c.error) << c.name;
  }

  // No process is started now, yet the lookup error comes out of Wait like the others.
  fs::remove(dir / "bin/mplayer");
  EXPECT_EQ(Outcome(Start().Wait()), "exec: \"mplayer\": executable file not found in $PATH");
}

TEST_F(ChimeTest, StopAndTheLimitEndItAsTheyEndATextsPlayer) {
  const struct {
    const char* name;
    std::string control;
    bool termed;  // it noted the SIGTERM (and was killed after the grace)
  } cases[] = {
      {"hangs", "sleep 60000\n", false},
      {"ignores SIGTERM, so is killed", "trap-term\nsleep 60000\n", true},
  };
  int run = 0;
  for (const auto& c : cases) {
    ++run;
    Control(c.control);
    ChimePlayback chime = Start();
    // A stop requested before the launch gives the same error text without starting a player, so
    // the test must see the player running first.
    ASSERT_TRUE(Started(run)) << c.name;
    chime.Stop();
    // The second case takes about two seconds here: SIGKILL follows only after kStopGrace.
    EXPECT_EQ(Outcome(chime.Wait()), "mplayer was stopped") << c.name;
    EXPECT_FALSE(Recorded(run, "end")) << c.name;
    EXPECT_EQ(Recorded(run, "term"), c.termed) << c.name;
    ExpectReaped(run, c.name);
  }

  ++run;
  Control("sleep 60000\n");
  // The message repeats the limit's text, "100ms", and not a figure worked out from its length.
  EXPECT_EQ(Outcome(Start(Duration{std::chrono::milliseconds(100), "100ms"}).Wait()),
            "mplayer ran longer than 100ms and was stopped");
  EXPECT_FALSE(Recorded(run, "end"));
  ExpectReaped(run, "limit");

  // One left without a Wait is stopped and reaped as it goes.
  ++run;
  {
    // The move leaves this object without a state, so its destructor does nothing and the one of
    // chime stops and joins. The thread is not disturbed, since the state itself stays where it
    // is.
    ChimePlayback moved = Start();
    ASSERT_TRUE(Started(run));
    ChimePlayback chime = std::move(moved);
  }
  EXPECT_FALSE(Recorded(run, "end"));
  ExpectReaped(run, "left");
}

}  // namespace
}  // namespace speakd
