// Real speech for the stand-in: espeak-ng reads the text aloud into WAV, lame turns that into MP3,
// and pocketsphinx_continuous recognises English speech. All are external programs found through
// PATH.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "standin/standin.h"

namespace speakd::standin {

struct PipelineLimits {
  std::chrono::milliseconds time{30'000};       // for the whole run, every program included
  std::size_t output_bytes = 32 * 1024 * 1024;  // of the last program's standard output
};

// Runs `first | second`: `input` goes to first's standard input, first's standard output to
// second's standard input, and second's whole standard output comes back. Each argument vector's
// first element is the program, looked up through PATH; nothing passes through a shell. The
// programs get only PATH in their environment, standard error on /dev/null, no other open
// descriptor and the default signal dispositions. Errors (both programs are killed and reaped on
// every path): a program that cannot be started, one that exits with a non-zero status or is
// killed, more output than the limit, time running out. SIGPIPE must be ignored in the calling
// process (main does so): the first program may stop reading early.
[[nodiscard]] std::expected<std::string, std::string> RunPipeline(
    const std::vector<std::string>& first, const std::vector<std::string>& second,
    std::string_view input, const PipelineLimits& limits);

// Runs one program as RunPipeline runs two: `input` on its standard input, its whole standard
// output back, the same environment, limits and errors.
[[nodiscard]] std::expected<std::string, std::string> RunProgram(
    const std::vector<std::string>& argv, std::string_view input, const PipelineLimits& limits);

// espeak-ng's argument vector for a text and voice: the Mandarin voice "cmn" when the text holds
// Chinese characters, English otherwise; speed, pitch and volume scaled from 0..15 to espeak-ng's
// ranges with 5 at its defaults. The text itself is not in it: it goes on standard input.
std::vector<std::string> EspeakArguments(std::string_view text, Voice voice);

// lame's argument vector: WAV on standard input to MP3 on standard output.
std::vector<std::string> LameArguments();

// MP3 audio of the text, through espeak-ng and lame with the default limits. A Synthesizer.
[[nodiscard]] std::expected<std::string, std::string> SynthesizeMp3(std::string_view text,
                                                                    Voice voice);

// Where Debian's pocketsphinx-en-us puts the US English model.
inline constexpr std::string_view kDefaultModelDir = "/usr/share/pocketsphinx/model/en-us";

// A recognition may take this long. pocketsphinx decodes about twice as fast as real time (10 MiB,
// 5.5 minutes of 16 kHz speech, took 2.5 minutes), and the largest request body holds some 12 MiB
// of 8 kHz audio: 24 MiB, 13 minutes of speech, once brought to 16 kHz. Its output is a few words
// a second.
inline constexpr PipelineLimits kRecognitionLimits{.time = std::chrono::minutes(10),
                                                   .output_bytes = 1024 * 1024};

// Whether recognition can run: the model's acoustic model directory (en-us), language model
// (en-us.lm.bin) and dictionary (cmudict-en-us.dict) are in model_dir, and pocketsphinx_continuous
// is found through PATH. The error is one line that says what is missing and which package brings
// it: "no English speech model at DIR (...; install pocketsphinx-en-us)" or
// "pocketsphinx_continuous not found in PATH (install pocketsphinx)".
[[nodiscard]] std::expected<void, std::string> CheckRecognizer(const std::string& model_dir);

// pocketsphinx_continuous's argument vector: raw 16 kHz samples on standard input, the model in
// model_dir, its log to /dev/null, so that standard output holds only what it recognised.
std::vector<std::string> PocketsphinxArguments(const std::string& model_dir);

// The English text pocketsphinx_continuous recognises in 16 kHz mono samples: its output lines
// trimmed and joined with one space, empty when it recognised nothing. Errors: RunProgram's.
[[nodiscard]] std::expected<std::string, std::string> RecognizeEnglish(
    std::span<const std::int16_t> samples, const std::string& model_dir,
    const PipelineLimits& limits = kRecognitionLimits);

// RecognizeEnglish with the model in model_dir, as a Recognizer.
Recognizer EnglishRecognizer(std::string model_dir);

}  // namespace speakd::standin
