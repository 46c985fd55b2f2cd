// Running the external audio player.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace speakd {

// Finds program in the directories of path_list (PATH's form: entries separated by ":", an empty
// entry meaning the current directory): the first regular-or-other non-directory file with any
// execute bit. Error: exec: "NAME": executable file not found in $PATH.
[[nodiscard]] std::expected<std::string, std::string> LookPath(std::string_view program, const char* path_list);

// Runs program (looked up in PATH anew each time) with one argument and waits for it to end.
// Standard input, output and error are /dev/null; no other descriptor is inherited; the
// environment and working directory are the service's. Errors: LookPath's; "fork/exec PATH:
// reason"; "exit status N"; "signal: NAME", with " (core dumped)" when a core was written.
[[nodiscard]] std::expected<void, std::string> RunPlayer(std::string_view program, const std::string& argument);

// The text of a wait status that is not a clean exit: "exit status 3", "signal: killed".
std::string ExitText(int wait_status);

// "hangup", "interrupt", ... for signals 1 to 31, else "signal N".
std::string SignalName(int signal);

}  // namespace speakd
