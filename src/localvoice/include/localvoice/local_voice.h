// A voice of this machine for when the cloud is away: espeak-ng reads a text into WAV audio.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/duration.h"

namespace speakd {

// The one local voice there is so far, and the program it runs.
inline constexpr std::string_view kLocalVoiceProgram = "espeak-ng";

// How long one text may take to be read into WAV: a text the cloud would take (under 1024 bytes)
// takes espeak-ng well under a second.
inline const Duration& LocalVoiceLimit() {
  static const Duration limit{std::chrono::seconds(30), "30s"};
  return limit;
}

// The most WAV a text may make. espeak-ng's mono 16-bit audio at 22050 Hz is 43 KiB a second, so
// this is some 25 minutes of speech, far beyond what 1023 bytes of text say.
inline constexpr std::size_t kLocalVoiceMaxBytes = 64 * 1024 * 1024;

// The voice that reads text: "cmn" (Mandarin) when it holds a Han character, else "en".
std::string_view LocalVoiceName(std::string_view text);

// espeak-ng's arguments after its name: the voice of text, UTF-8 input read whole from standard
// input, WAV on standard output. The text is not among them, so nothing in it is read as an option.
std::vector<std::string> LocalVoiceArguments(std::string_view text);

class LocalVoice {
 public:
  // program looked up in the directories of path_list (PATH's form) once, now; the error is
  // LookPath's (exec: "espeak-ng": executable file not found in $PATH).
  [[nodiscard]] static std::expected<LocalVoice, std::string> Find(std::string_view program,
                                                                   const char* path_list);
  // path: the program to run; name: what it is called in argv[0] and in errors.
  LocalVoice(std::string path, std::string name, Duration limit = LocalVoiceLimit())
      : path_(std::move(path)), name_(std::move(name)), limit_(std::move(limit)) {}

  // The WAV audio of text. The program runs without a shell, with the arguments of
  // LocalVoiceArguments, text on its standard input, its standard output read on a pipe and its
  // standard error on /dev/null, no other descriptor, no signal blocked and SIGPIPE at its default;
  // its environment is the service's (which holds no credential by then). The WAV's two lengths
  // are set to what was written (espeak-ng leaves them at their largest when it writes to a pipe).
  // Errors: "fork/exec PATH: reason"; "exit status N"; "signal: NAME"; "NAME wrote more than
  // 64 MiB"; "NAME wrote no WAV audio (reason)"; "NAME ran longer than LIMIT and was stopped"
  // (SIGTERM, then SIGKILL after the player's grace, reaped either way); "NAME was stopped" when
  // stop was requested (seen within about 200 ms; before the start: nothing is started).
  // The calling process must ignore SIGPIPE (the service does), for a program that ends without
  // reading all of its input.
  [[nodiscard]] std::expected<std::string, std::string> Speak(std::string_view text,
                                                              std::stop_token stop = {}) const;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::string name_;
  Duration limit_;
};

}  // namespace speakd
