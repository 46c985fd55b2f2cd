// Real speech for the stand-in: espeak-ng reads the text aloud into WAV, lame turns that into MP3.
// Both are external programs found through PATH.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "standin/standin.h"

namespace speakd::standin {

struct PipelineLimits {
  std::chrono::milliseconds time{30'000};       // for the whole run, both programs included
  std::size_t output_bytes = 32 * 1024 * 1024;  // of the second program's standard output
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

// espeak-ng's argument vector for a text and voice: the Mandarin voice "cmn" when the text holds
// Chinese characters, English otherwise; speed, pitch and volume scaled from 0..15 to espeak-ng's
// ranges with 5 at its defaults. The text itself is not in it: it goes on standard input.
std::vector<std::string> EspeakArguments(std::string_view text, Voice voice);

// lame's argument vector: WAV on standard input to MP3 on standard output.
std::vector<std::string> LameArguments();

// MP3 audio of the text, through espeak-ng and lame with the default limits. A Synthesizer.
[[nodiscard]] std::expected<std::string, std::string> SynthesizeMp3(std::string_view text,
                                                                    Voice voice);

}  // namespace speakd::standin
