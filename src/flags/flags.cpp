/*
 * Turns an argument list into a map of option values, or into the text and status with which the
 * process is to end. Parse fills the map with the defaults and then overwrites entries as it walks
 * the arguments, so one lookup both finds the place for a value and tells whether the option
 * exists. Usage builds the help text, which Parse appends to its error lines. ParseOrExit and
 * PrintUsage add the contact with the process: argv, standard error and the exit.
 */
#include "flags/flags.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include "util/fd.h"
#include "util/quote.h"

namespace speakd::flags {
namespace {

// Standard error is where a failure would be reported: a failed write there goes unreported.
void WriteStderr(std::string_view text) { static_cast<void>(util::WriteAll(STDERR_FILENO, text)); }

std::string_view Program(int argc, const char* const* argv) {
  return argc > 0 && argv[0] != nullptr ? argv[0] : "";
}

}  // namespace

std::expected<Values, Outcome> Parse(std::span<const Option> options, std::string_view program,
                                     std::span<const std::string> args) {
  Values values;
  // If two options share a name, the later default replaces the earlier one.
  for (const Option& o : options) values.insert_or_assign(o.name, o.default_value);
  const auto stop = [&](std::string text) {
    return std::unexpected(Outcome{std::move(text) + Usage(program, options), 2});
  };

  for (std::size_t i = 0; i < args.size();) {
    const std::string_view arg = args[i];
    // The size test comes first: it stops at "" and "-" and makes arg[1] below readable.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    // name has at least one character here, since "-" and "--" have already left the loop.
    if (name[0] == '-' || name[0] == '=')
      return stop("bad flag syntax: " + std::string(arg) + "\n");
    ++i;

    std::optional<std::string_view> value;
    // The first "=" splits: "--addr=a=b" gives the name addr and the value "a=b".
    if (const auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const auto it = values.find(name);
    if (it == values.end()) {
      // Help is asked for by name only when no option of that name exists, whatever value follows.
      if (name == "h" || name == "help") return stop("");
      return stop("flag provided but not defined: -" + std::string(name) + "\n");
    }
    // "-addr=" has a value, the empty one; only without "=" is the next argument taken, whatever
    // it looks like.
    if (!value) {
      if (i == args.size()) return stop("flag needs an argument: -" + std::string(name) + "\n");
      value = args[i++];
    }
    it->second = *value;
  }
  return values;
}

std::string Usage(std::string_view program, std::span<const Option> options) {
  std::vector<const Option*> sorted;
  for (const Option& o : options) sorted.push_back(&o);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Option* a, const Option* b) { return a->name < b->name; });

  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const Option* o : sorted) {
    out += "  -" + o->name + " string\n    \t";
    // A usage of several lines keeps its later lines under the first.
    for (const char ch : o->usage) {
      out += ch;
      if (ch == '\n') out += "    \t";
    }
    if (!o->default_value.empty()) out += " (default " + util::Quote(o->default_value) + ")";
    out += '\n';
  }
  return out;
}

void PrintUsage(std::span<const Option> options, int argc, const char* const* argv) {
  WriteStderr(Usage(Program(argc, argv), options));
}

Values ParseOrExit(std::span<const Option> options, int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto values = Parse(options, Program(argc, argv), args);
  if (!values) {
    WriteStderr(values.error().text);
    std::exit(values.error().exit_status);
  }
  // A plain return of *values would copy the map.
  return std::move(*values);
}

}  // namespace speakd::flags
