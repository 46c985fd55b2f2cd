#include "localvoice/local_voice.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "util/file.h"
#include "util/temp_dir.h"
#include "wav/wav.h"

namespace speakd {
namespace {

// As in the service: a program that ends without reading its input must not end the test.
const bool kSigpipeIgnored = (std::signal(SIGPIPE, SIG_IGN), true);

using std::chrono::milliseconds;

// Stand-ins for espeak-ng: shell scripts in a scratch directory, run by their path.
class LocalVoiceTest : public ::testing::Test {
 protected:
  std::string Script(const std::string& name, const std::string& body) const {
    const std::string path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  LocalVoice Voice(const std::string& path, milliseconds limit = milliseconds(20'000)) const {
    return LocalVoice(path, "espeak-ng", Duration{limit, std::to_string(limit.count()) + "ms"});
  }
  // The WAV header espeak-ng writes to a pipe: both lengths at their largest.
  static std::string StreamedWav(const std::string& samples) {
    wav::WavInfo info{.format_tag = 1, .channels = 1, .rate = 22050, .bits = 16,
                      .data_bytes = 0x7ffff000};
    return wav::WavHeader(info) + samples;
  }
  static wav::WavInfo Header(const std::string& audio) {
    std::istringstream in(audio);
    return wav::ReadWavHeader(in).value();
  }

  const util::TempDir dir = util::TempDir::Make("speakd-local-voice-test").value();
};

// The voice follows the text; the text reaches the program whole on its standard input and never
// among its arguments, so a text that looks like an option is spoken. The WAV comes back with its
// lengths set.
TEST_F(LocalVoiceTest, ReadsTheTextOnStandardInputInItsVoice) {
  const std::string samples(1000, '\x01');
  std::ofstream(dir / "audio.wav") << StreamedWav(samples);
  const std::string d = dir.Path();
  const LocalVoice voice = Voice(Script("espeak-ng", "printf '%s\\n' \"$@\" > " + d +
                                                         "/argv\ncat > " + d + "/stdin\ncat " + d +
                                                         "/audio.wav"));
  const struct {
    std::string text;
    const char* voice;
  } cases[] = {
      {"hello", "en"},
      {"--version -v xx", "en"},
      {"-", "en"},
      {"厨房里有烟", "cmn"},
      {"smoke in the 厨房", "cmn"},
      {"こんにちは", "en"},  // kana alone is no Han
      {"", "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto audio = voice.Speak(c.text);
    ASSERT_TRUE(audio.has_value()) << audio.error();
    EXPECT_EQ(util::ReadFile(dir / "argv").value_or(""),
              "-v\n" + std::string(c.voice) + "\n-b\n1\n--stdin\n--stdout\n");
    EXPECT_EQ(util::ReadFile(dir / "stdin").value_or("?"), c.text);
    EXPECT_EQ(audio->size(), 44 + samples.size());
    EXPECT_EQ(Header(*audio).data_bytes, samples.size());
    EXPECT_EQ(audio->substr(4, 4), std::string("\x0C\x04\x00\x00", 4)) << "RIFF length 1036";
    EXPECT_EQ(audio->substr(44), samples);
  }
}

// Every way the program can fail, each with its own words; none leaves it running.
TEST_F(LocalVoiceTest, TellsHowTheProgramFailed) {
  const struct {
    const char* name;
    std::string body;
    std::string error;
    milliseconds limit = milliseconds(20'000);
  } cases[] = {
      {"exit", "cat >/dev/null; exit 3", "exit status 3"},
      {"signal", "kill -9 $$", "signal: killed"},
      {"no audio", "cat >/dev/null; echo not audio", "espeak-ng wrote no WAV audio (not a RIFF/WAVE file)"},
      {"nothing", "exit 0", "espeak-ng wrote no WAV audio (not a RIFF/WAVE file)"},
      {"too much", "exec cat /dev/zero", "espeak-ng wrote more than 64 MiB"},
      {"hangs", "exec sleep 30", "espeak-ng ran longer than 300ms and was stopped",
       milliseconds(300)},
      {"hangs after its output", "exec sleep 30 >/dev/null",
       "espeak-ng ran longer than 300ms and was stopped", milliseconds(300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    const auto audio = Voice(Script(c.name, c.body), c.limit).Speak("hello");
    ASSERT_FALSE(audio.has_value());
    EXPECT_EQ(audio.error(), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
}

// A file that is no program fails at its start (left out under qemu-user, whose emulated spawn
// sees that failure in the child only and ends it with status 127).
TEST_F(LocalVoiceTest, AFileThatIsNoProgramFailsAtItsStart) {
  const std::string garbage = dir / "garbage";
  std::ofstream(garbage) << "\x7f\x01 no program";
  ::chmod(garbage.c_str(), 0755);
  EXPECT_EQ(Voice(garbage).Speak("hello").error(), "fork/exec " + garbage + ": exec format error");
}

// A stop ends a running program at once, and one requested before starts none.
TEST_F(LocalVoiceTest, AStopEndsTheProgram) {
  const std::string marker = dir / "started";
  const LocalVoice voice = Voice(Script("espeak-ng", "touch " + marker + "\nexec sleep 30"));
  std::stop_source before;
  before.request_stop();
  EXPECT_EQ(voice.Speak("hello", before.get_token()).error(), "espeak-ng was stopped");
  EXPECT_FALSE(util::ReadFile(marker).has_value()) << "nothing started";

  std::stop_source stop;
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(milliseconds(200));
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(voice.Speak("hello", stop.get_token()).error(), "espeak-ng was stopped");
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(util::ReadFile(marker).has_value());
}

TEST_F(LocalVoiceTest, IsFoundInPathOnce) {
  Script("espeak-ng", "exit 0");
  const std::string path_list = "/nonexistent:" + dir.Path();
  const auto found = LocalVoice::Find("espeak-ng", path_list.c_str());
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found->Path(), dir / "espeak-ng");
  EXPECT_EQ(LocalVoice::Find("espeak-ng", "/nonexistent").error(),
            "exec: \"espeak-ng\": executable file not found in $PATH");
}

// The real program, as the service runs it: a text that looks like an option, and Chinese.
TEST_F(LocalVoiceTest, TheRealProgramWritesWav) {
  const auto voice = LocalVoice::Find(kLocalVoiceProgram, std::getenv("PATH"));
  if (!voice) GTEST_SKIP() << voice.error();
  for (const char* text : {"--version", "厨房里有烟"}) {
    SCOPED_TRACE(text);
    const auto audio = voice->Speak(text);
    ASSERT_TRUE(audio.has_value()) << audio.error();
    ASSERT_TRUE(wav::IsWav(*audio));
    EXPECT_EQ(Header(*audio).data_bytes + 44, audio->size());
    EXPECT_GT(audio->size(), 10'000u) << "some speech";
  }
}

}  // namespace
}  // namespace speakd
