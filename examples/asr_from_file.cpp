// Recognises the speech in a 16-bit PCM or WAV file through the cloud speech service and prints
// each recognised text on a line of its own.
//
//   SPEAKD_API_KEY=... SPEAKD_SECRET_KEY=... speechsdk-asr recording.wav
//   SPEAKD_API_KEY=... SPEAKD_SECRET_KEY=... speechsdk-asr --rate 8000 recording.pcm
//
// A WAV file is sent as the PCM samples of its data chunk (format "pcm") with the sample rate and
// channel count of its header. Any other file is taken as raw 16-bit little-endian PCM at the
// rate given by --rate (16000 when not given); "-" reads raw PCM from standard input.
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_env.h"
#include "speechsdk/protocol.h"
#include "wav/wav.h"

namespace {

constexpr std::int32_t kDefaultRate = 16000;

int Usage(const char* program) {
  std::cerr
      << "usage: " << program << " [--rate HZ] FILE\n"
      << "  recognises the speech in FILE and prints each recognised text on its own line\n"
      << "  FILE: a WAV file of 16-bit PCM, or raw 16-bit little-endian PCM (\"-\": standard\n"
      << "  input); at most " << speechsdk::protocol::kMaxAudioBytes / (1024 * 1024)
      << " MiB of audio\n"
      << "  --rate HZ  sample rate of raw PCM (default " << kDefaultRate
      << "); a WAV file's header gives its own\n"
      << examples::kEnvironmentHelp;
  return 2;
}

std::optional<std::int32_t> ParseRate(std::string_view text) {
  std::int32_t rate = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), rate);
  if (error != std::errc() || end != text.data() + text.size() || rate <= 0) return std::nullopt;
  return rate;
}

std::string Cause() { return errno != 0 ? std::string(": ") + std::strerror(errno) : ""; }

}  // namespace

int main(int argc, char** argv) {
  using speechsdk::voice::ASRParams;
  const char* program = argc > 0 ? argv[0] : "speechsdk-asr";
  std::optional<std::int32_t> rate;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") return Usage(program);
    if (arg == "--rate" || arg.starts_with("--rate=")) {
      std::string_view value;
      if (arg != "--rate") {
        value = arg.substr(7);
      } else if (i + 1 < argc) {
        value = argv[++i];
      } else {
        std::cerr << program << ": --rate needs a value\n";
        return Usage(program);
      }
      rate = ParseRate(value);
      if (!rate) {
        std::cerr << program << ": bad sample rate \"" << value << "\"\n";
        return Usage(program);
      }
    } else if (arg.size() > 1 && arg.starts_with('-')) {
      std::cerr << program << ": unknown option " << arg << "\n";
      return Usage(program);
    } else if (!path.empty()) {
      std::cerr << program << ": one FILE only\n";
      return Usage(program);
    } else {
      path = arg;
    }
  }
  if (path.empty()) return Usage(program);
  if (!examples::ConfigureFromEnvironment(program)) return 1;

  std::vector<speechsdk::voice::ASRParam> options;
  std::ifstream file;
  std::optional<speakd::wav::LimitedSource> samples;
  std::optional<std::istream> wav;
  std::istream* audio = &std::cin;
  if (path != "-") {
    errno = 0;
    file.open(path, std::ios::binary);
    if (!file) {
      std::cerr << program << ": cannot open " << path << Cause() << "\n";
      return 1;
    }
    char start[12] = {};
    file.read(start, sizeof start);
    const bool is_wav =
        speakd::wav::IsWav(std::string_view(start, static_cast<std::size_t>(file.gcount())));
    file.clear();
    file.seekg(0);
    audio = &file;
    if (is_wav) {
      const auto info = speakd::wav::ReadWavHeader(file);
      if (!info) {
        std::cerr << program << ": " << path << ": " << info.error() << "\n";
        return 1;
      }
      if (rate && *rate != static_cast<std::int32_t>(info->rate)) {
        std::cerr << program << ": " << path << " is a WAV file of " << info->rate
                  << " Hz; its header's rate is used\n";
      }
      options.push_back([rate = static_cast<std::int32_t>(info->rate),
                         channels = static_cast<std::int32_t>(info->channels)](ASRParams& p) {
        p.Rate = rate;
        p.Channel = channels;
      });
      samples.emplace(file, info->data_bytes);
      audio = &wav.emplace(&*samples);
    }
  }
  if (options.empty()) {
    options.push_back([rate = rate.value_or(kDefaultRate)](ASRParams& p) { p.Rate = rate; });
  }

  auto voice = examples::VoiceClientFromEnvironment();
  const auto texts = voice.SpeechToText(*audio, options);
  if (!texts) {
    std::cerr << program << ": " << texts.error().Text() << "\n";
    return 1;
  }
  for (const std::string& text : *texts) std::cout << text << "\n";
  return 0;
}
