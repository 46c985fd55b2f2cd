// Running the external audio player.
#pragma once

#include <cstddef>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/duration.h"

namespace speakd {

// Finds program in the directories of path_list (PATH's form: entries separated by ":", an empty
// entry meaning the current directory): the first regular-or-other non-directory file with any
// execute bit. Error: exec: "NAME": executable file not found in $PATH.
[[nodiscard]] std::expected<std::string, std::string> LookPath(std::string_view program, const char* path_list);

// What mplayer writes on standard error when it could not open any audio device. It still exits
// with status 0 then.
inline constexpr std::string_view kNoSoundLine = "Could not open/initialize audio device -> no sound.";

// What mplayer writes on standard error when it could not read its file as audio: it found no
// format it knows, or its demuxer could not make sense of the bytes (random bytes named .mp3). It
// exits with status 0 then too, having played nothing. A file it could not open at all gives
// "Failed to open FILE." (FILE as it was given).
inline constexpr std::string_view kUnknownFormatLine = "Failed to recognize file format.";
inline constexpr std::string_view kUnreadableStreamLine =
    "LAVF_header: av_open_input_stream() failed";

// Runs program (looked up in PATH anew each time) with one argument and waits for it to end,
// reading its standard error meanwhile (kept: the last PlayerOutputTail::kKeep bytes). Standard
// input and output are /dev/null, standard error a pipe; no other descriptor is inherited; the
// environment and working directory are the service's; no signal is blocked and SIGPIPE is at its
// default. Errors: LookPath's; "fork/exec PATH: reason"; "exit status N"; "signal: NAME", with
// " (core dumped)" when a core was written; and after exit status 0, "PROGRAM: " and the line
// when kNoSoundLine, kUnknownFormatLine, kUnreadableStreamLine or "Failed to open ARGUMENT." is
// among the kept output (the first of them in that order).
// With a limit, a player still running when it has passed gets SIGTERM, and SIGKILL after
// kStopGrace; it is reaped either way, and the error is "PROGRAM ran longer than LIMIT and was
// stopped" with the limit as its text wrote it. The start of a set-up posix_spawn refuses (its
// file actions or attributes) fails as the spawn does, "fork/exec PATH: reason".
// A stop requested on stop (from any thread) ends a running player the same way, seen within
// about 200 ms, and the error is "PROGRAM was stopped"; when it was requested before, no player is
// started and the error is the same. The default token is never stopped.
// started, when given, is called once the player has been started, before it is waited for.
[[nodiscard]] std::expected<void, std::string> RunPlayer(
    std::string_view program, const std::string& argument,
    const std::optional<Duration>& limit = std::nullopt, std::stop_token stop = {},
    const std::function<void()>& started = {});

// How long a player stopped at its limit (or by a stop request) has to end after SIGTERM.
inline constexpr std::chrono::seconds kStopGrace{2};

// The end of a player's output: whole lines only, at most kKeep bytes. A line longer than that
// leaves nothing. Memory stays bounded however much the player writes.
class PlayerOutputTail {
 public:
  static constexpr std::size_t kKeep = 4096;

  void Append(std::string_view output);
  // Whether one of the kept lines is line, ignoring a "\r" before its "\n". The last line counts
  // without its "\n" too.
  [[nodiscard]] bool HasLine(std::string_view line) const;
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  bool in_long_line_ = false;  // the output is inside a line too long to keep
};

// The text of a wait status that is not a clean exit: "exit status 3", "signal: killed".
std::string ExitText(int wait_status);

// "hangup", "interrupt", ... for signals 1 to 31, else "signal N".
std::string SignalName(int signal);

}  // namespace speakd
