/*
 * Runs real child programs through RunPipeline and RunProgram to check how bytes pass through,
 * what environment the children get and which error text a failure gives. The later tests check
 * the argument lists built for the recognizer and espeak-ng, the missing-install messages of
 * CheckRecognizer, and real MP3 output from SynthesizeMp3. Several tests change the environment of
 * the whole process, so they put it back before they check results.
 */
#include "standin/speech.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "util/temp_dir.h"

namespace speakd::standin {
namespace {

// As in main: a program that stops reading must not kill the test with SIGPIPE.
const bool kSigpipeIgnored = (::signal(SIGPIPE, SIG_IGN), true);

TEST(RunPipelineTest, PassesTheInputThroughBothPrograms) {
  // Larger than a pipe's buffer, so writing and reading have to take turns.
  std::string input(300000, 'x');
  // Every seventh byte varies, so that a lost or swapped block changes the text: byte 7 becomes
  // 'h', byte 14 'o', and the pattern repeats after 182 bytes.
  for (std::size_t i = 0; i < input.size(); i += 7) input[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(RunPipeline({"cat"}, {"cat"}, input, {}), input);
  // Empty input must still close the first program's stdin, or cat would wait forever; the result
  // is an empty text, not an error.
  EXPECT_EQ(RunPipeline({"cat"}, {"cat"}, "", {}), "");
}

TEST(RunPipelineTest, ChildrenSeeOnlyPath) {
  ASSERT_EQ(::setenv("SPEAKD_SECRET_KEY", "must-not-leak", 1), 0);
  // The second program ignores its input and prints its environment, so the pipeline's output is
  // the environment itself.
  const auto env = RunPipeline({"cat"}, {"env"}, "", {});
  ::unsetenv("SPEAKD_SECRET_KEY");
  ASSERT_TRUE(env.has_value()) << env.error();
  // Comparing the whole output proves that PATH is the sole variable, not just that the key is
  // absent. PATH must be set here, since a std::string cannot be built from null.
  EXPECT_EQ(*env, "PATH=" + std::string(std::getenv("PATH")) + "\n");
}

// Each row gives the start of the expected error. The rows with a limit use programs that would
// run far past it: sleep asks for 30 s against 200 ms, and yes never stops writing.
TEST(RunPipelineTest, Failures) {
  using std::chrono::milliseconds;
  const struct {
    std::vector<std::string> first;
    std::vector<std::string> second;  // empty: the first program alone, through RunProgram
    PipelineLimits limits;
    std::string error;
  } cases[] = {
      {{"no-such-program-here"},
       {"cat"},
       {},
       "no-such-program-here could not be started: no such file or directory"},
      {{"cat"},
       {"no-such-program-here"},
       {},
       "no-such-program-here could not be started: no such file or directory"},
      {{"false"}, {"cat"}, {}, "false exited with status 1"},
      {{"cat"}, {"false"}, {}, "false exited with status 1"},
      {{"yes"}, {"false"}, {}, "false exited with status 1"},  // not yes's broken pipe
      {{"cat"},
       {"sleep", "30"},
       {.time = milliseconds(200)},
       "cat | sleep took longer than 200 ms"},
      {{"yes"}, {"cat"}, {.output_bytes = 100000}, "cat wrote more than 100000 bytes"},
      {{"no-such-program-here"},
       {},
       {},
       "no-such-program-here could not be started: no such file or directory"},
      {{}, {}, {}, "no program to run"},
      {{"false"}, {}, {}, "false exited with status 1"},
      {{"sleep", "30"}, {}, {.time = milliseconds(200)}, "sleep took longer than 200 ms"},
      {{"yes"}, {}, {.output_bytes = 100000}, "yes wrote more than 100000 bytes"},
  };
  for (const auto& c : cases) {
    // An empty second list picks RunProgram, which is how one table covers both functions.
    const auto result = c.second.empty() ? RunProgram(c.first, "text", c.limits)
                                         : RunPipeline(c.first, c.second, "text", c.limits);
    ASSERT_FALSE(result.has_value()) << c.error;
    // A prefix is enough, so the message may carry further detail after the expected part.
    EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
  }
}

TEST(RunProgramTest, PassesTheInputThroughAndShowsOnlyPath) {
  std::string input(300000, 'y');
  // One odd byte in a uniform input shows that positions are kept, not just the length.
  input[12345] = 'z';
  EXPECT_EQ(RunProgram({"cat"}, input, {}), input);
  ASSERT_EQ(::setenv("SPEAKD_SECRET_KEY", "must-not-leak", 1), 0);
  const auto env = RunProgram({"env"}, "", {});
  ::unsetenv("SPEAKD_SECRET_KEY");
  EXPECT_EQ(env, "PATH=" + std::string(std::getenv("PATH")) + "\n");
}

TEST(CheckRecognizerTest, NamesWhatIsMissing) {
  auto made = util::TempDir::Make("speakd-standin-model");
  ASSERT_TRUE(made.has_value()) << made.error();
  const util::TempDir& model = *made;
  // The files are created step by step, and each call must name the first one still missing: the
  // en-us directory here, the dictionary below.
  EXPECT_EQ(CheckRecognizer(model.Path()).error(),
            "no English speech model at " + model.Path() + " (" + (model / "en-us") +
                ": no such file or directory; install pocketsphinx-en-us)");
  std::filesystem::create_directory(model / "en-us");
  std::ofstream(model / "en-us.lm.bin") << "x";
  EXPECT_EQ(CheckRecognizer(model.Path()).error(),
            "no English speech model at " + model.Path() + " (" + (model / "cmudict-en-us.dict") +
                ": no such file or directory; install pocketsphinx-en-us)");
  std::ofstream(model / "cmudict-en-us.dict") << "x";

  // Copied into a string because the pointer from getenv may not survive the next setenv.
  const std::string path = std::getenv("PATH");
  // The model directory holds no programs, so the lookup fails even on a machine with pocketsphinx
  // installed.
  ASSERT_EQ(::setenv("PATH", model.Path().c_str(), 1), 0);
  const auto without_program = CheckRecognizer(model.Path());
  // Restored before the check, so that later tests can find their programs whatever the outcome.
  ASSERT_EQ(::setenv("PATH", path.c_str(), 1), 0);
  EXPECT_EQ(without_program.error(),
            "pocketsphinx_continuous not found in PATH (install pocketsphinx)");

  const auto args = PocketsphinxArguments("/m");
  EXPECT_EQ(args, (std::vector<std::string>{"pocketsphinx_continuous", "-infile", "/dev/stdin",
                                            "-hmm", "/m/en-us", "-lm", "/m/en-us.lm.bin", "-dict",
                                            "/m/cmudict-en-us.dict", "-logfn", "/dev/null"}));
}

TEST(EspeakArgumentsTest, VoiceAndLevels) {
  // The text looks like an option on purpose: on the command line it would be read as a voice
  // choice.
  const auto english = EspeakArguments("-v hello", Voice{});
  // The argument after `option`, or an empty text when the option is missing or comes last.
  const auto at = [&english](std::string_view option) {
    const auto it = std::find(english.begin(), english.end(), option);
    return it == english.end() || it + 1 == english.end() ? std::string() : *(it + 1);
  };
  EXPECT_EQ(english.front(), "espeak-ng");
  EXPECT_EQ(at("-v"), "en");
  EXPECT_EQ(at("-s"), "175");  // espeak-ng's own defaults at the service's default 5
  EXPECT_EQ(at("-p"), "50");
  EXPECT_EQ(at("-a"), "100");
  EXPECT_EQ(std::count(english.begin(), english.end(), "-v hello"), 0);  // text on stdin only
  EXPECT_NE(std::find(english.begin(), english.end(), "--stdin"), english.end());

  // Chinese text switches the voice to cmn, and 15 is the top of the service's range, so these are
  // the highest values passed on.
  const auto chinese = EspeakArguments("你好", Voice{.speed = 15, .pitch = 15, .volume = 15});
  EXPECT_EQ(chinese, (std::vector<std::string>{"espeak-ng", "-v", "cmn", "-s", "365", "-p", "99",
                                               "-a", "200", "-b", "1", "--stdin", "--stdout"}));
}

// The real programs, as CI installs them: the audio must be MP3 (an ID3 tag or a frame header).
TEST(SynthesizeMp3Test, EnglishAndChineseGiveMp3) {
  for (const char* text : {"hello", "你好"}) {
    const auto audio = SynthesizeMp3(text, Voice{});
    ASSERT_TRUE(audio.has_value()) << audio.error();
    // Fatal on failure, which also guarantees that the two bytes read below exist.
    ASSERT_GT(audio->size(), 1000u) << text;
    const auto b0 = static_cast<unsigned char>((*audio)[0]);
    const auto b1 = static_cast<unsigned char>((*audio)[1]);
    // An MPEG frame starts with eleven set bits: 0xFF, then the top three bits of the next byte.
    // 0xFB passes, as 0xFB & 0xE0 is 0xE0. The unsigned casts matter, since a signed char would
    // never equal 0xFF.
    EXPECT_TRUE(audio->starts_with("ID3") || (b0 == 0xFF && (b1 & 0xE0) == 0xE0)) << text;
  }
}

}  // namespace
}  // namespace speakd::standin
