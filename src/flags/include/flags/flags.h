// The command-line parser: string options written -name or --name, with the value after "=" or as
// the next argument. Parsing and the usage text are pure functions so tests can pin exact bytes;
// ParseOrExit is the thin wrapper for main.
//
// Rules: the value may be any text, even empty or starting with a dash; the last of several values
// counts. Parsing stops without error at "--" (consumed), at a lone "-" or at the first argument
// not starting with a dash; that argument and all after it are ignored. An undefined option, a
// missing value or bad syntax ("---x", "-=x") gives an error line followed by the usage text; -h,
// -help, --h and --help give the usage text alone, unless an option of that name is registered.
// Either way the process is to exit with status 2.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace speakd::flags {

struct Option {
  std::string name;           // without dashes
  std::string default_value;  // shown in the usage text unless empty
  std::string usage;          // one-line description
};

// The process is to stop instead of running.
struct Outcome {
  std::string text;     // exact bytes for standard error
  int exit_status = 2;  // always 2: a parse error or a request for help
};

// Every registered option by name: the last value given, else its default.
using Values = std::map<std::string, std::string, std::less<>>;

// Parses args, the arguments after the program path. program is the path as invoked (argv[0]),
// used in the usage text. The error is the outcome of a parse error or a request for help.
[[nodiscard]] std::expected<Values, Outcome> Parse(std::span<const Option> options,
                                                   std::string_view program,
                                                   std::span<const std::string> args);

// The usage text: "Usage of <program>:" and, for each option in order of name, "  -name string"
// and "    \t<usage> (default \"<default>\")", each line ending in a newline.
std::string Usage(std::string_view program, std::span<const Option> options);

// Writes the usage text for argv[0] to standard error.
void PrintUsage(std::span<const Option> options, int argc, const char* const* argv);

// Parses argv. On an error or a request for help writes the outcome's text to standard error and
// exits with its status; otherwise returns the values.
Values ParseOrExit(std::span<const Option> options, int argc, const char* const* argv);

}  // namespace speakd::flags
