/*
 * Runs speech programs as child processes, feeding them from memory and collecting what they
 * print. SynthesizeMp3 and RecognizeEnglish build argument lists and pass them through RunPipeline
 * or RunProgram to RunChain, which starts the children, moves the bytes and reaps them under one
 * deadline. Failures come back as text naming the program where one is to blame. Calls share no
 * state but the environment's PATH. The code counts on main's setup: descriptors 0 to 2 open and
 * SIGPIPE ignored.
 */
#include "standin/speech.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "util/ascii.h"
#include "util/child.h"
#include "util/fd.h"
#include "util/path.h"
#include "util/spawn.h"
#include "util/system_error.h"

namespace speakd::standin {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kRecognizerProgram = "pocketsphinx_continuous";

using util::SystemReason;
using util::UniqueFd;

// The directories programs are looked up in: PATH, or what the C library takes when it is unset.
const char* SearchPath() {
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "/usr/bin:/bin";
}

// Each end closes with its owner, so an early return leaves no descriptor open.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, std::string> MakePipe() {
  int fds[2];
  // Close-on-exec is set at creation, so a child started meanwhile by another thread does not
  // inherit these ends. A stray copy of a write end would keep the reader from ever seeing end of
  // file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected("pipe: " + SystemReason(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A started program and its name for messages. Until it has been waited for, its owner kills and
// reaps it, so no path leaves a process behind.
struct Child {
  std::string name;
  util::Child process;
};

// The caller keeps `in` and `out`; the child gets copies as its standard input and output.
std::expected<Child, std::string> Spawn(const std::vector<std::string>& argv, int in, int out) {
  if (argv.empty()) return std::unexpected(std::string("no program to run"));
  util::SpawnFileActions actions;
  // The order matters: the copies are made before everything from 3 up is closed. Both descriptors
  // must be above 2; if `out` were 0, the first step would already have replaced it.
  actions.Dup2(in, 0);
  actions.Dup2(out, 1);
  actions.Open(2, "/dev/null", O_WRONLY);
  actions.CloseFrom(3);

  util::SpawnAttributes attributes;
  // A child inherits the signal mask, and main blocks SIGINT and SIGTERM. The empty mask lets them
  // reach the child.
  sigset_t none;
  sigemptyset(&none);
  attributes.SigMask(none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec, and main ignores SIGPIPE. With the default restored,
  // a program writing to a closed pipe is killed by it, which RunChain looks for.
  for (const int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
  attributes.SigDefault(defaults);
  const auto cannot_start = [&argv](int err) {
    return std::unexpected(argv[0] + " could not be started: " + SystemReason(err));
  };
  if (actions.Error() != 0) return cannot_start(actions.Error());
  if (attributes.Error() != 0) return cannot_start(attributes.Error());

  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the spawn call; the cast is there because the
  // interface takes char*, though it does not change the strings.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Only PATH: nothing else of this process's environment (its credentials least of all).
  std::string path_entry = std::string("PATH=") + SearchPath();
  char* env[] = {path_entry.data(), nullptr};

  pid_t pid = -1;
  const int rc =
      ::posix_spawnp(&pid, argv[0].c_str(), actions.Get(), attributes.Get(), args.data(), env);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) return cannot_start(rc);
  return Child{.name = argv[0], .process = util::Child(pid)};
}

// Why a program failed, from its wait status (or waitpid's error); nullopt for a clean exit.
std::optional<std::string> Failure(const Child& child, const std::expected<int, int>& status) {
  // A wait status is not the exit code (on Linux, exit 1 is stored as 256), so it is read through
  // the macros. The last line covers a wait that itself failed.
  if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return std::nullopt;
  if (status && WIFEXITED(*status)) {
    return child.name + " exited with status " + std::to_string(WEXITSTATUS(*status));
  }
  if (status && WIFSIGNALED(*status)) {
    return child.name + " was killed by signal " + std::to_string(WTERMSIG(*status));
  }
  return child.name + " ended abnormally";
}

// Runs programs[0] | programs[1] | ...: `input` to the first one's standard input, the last
// one's whole standard output back (see RunPipeline).
std::expected<std::string, std::string> RunChain(std::span<const std::vector<std::string>> programs,
                                                 std::string_view input,
                                                 const PipelineLimits& limits) {
  // Fixed once: starting, streaming and waiting for all the programs share this time.
  const auto deadline = Clock::now() + limits.time;
  std::string names;
  for (const std::vector<std::string>& argv : programs) {
    // Checked for the whole chain before anything starts; argv[0] is used freely afterwards.
    if (argv.empty()) return std::unexpected(std::string("no program to run"));
    names += (names.empty() ? "" : " | ") + argv[0];
  }
  if (names.empty()) return std::unexpected(std::string("no program to run"));

  auto to_first = MakePipe();
  if (!to_first) return std::unexpected(to_first.error());
  UniqueFd in = std::move(to_first->write);
  UniqueFd next_input = std::move(to_first->read);
  std::vector<Child> children;
  children.reserve(programs.size());
  for (const std::vector<std::string>& argv : programs) {
    // For A | B, A reads `to_first` and writes the first pipe made here; B reads that one and
    // writes the second, whose read end is left for this process.
    auto pipe = MakePipe();
    if (!pipe) return std::unexpected(pipe.error());
    auto child = Spawn(argv, next_input.Get(), pipe->write.Get());
    if (!child) return std::unexpected(child.error());
    children.push_back(std::move(*child));
    // The child holds its own copies; keeping them open here would hide the ends of the streams.
    // The write end closes with `pipe`; the read end is the next program's input.
    next_input = std::move(pipe->read);
  }
  // Both ends kept here become non-blocking. A blocking write of a large input could stall while
  // the children wait for their output to be read, and neither side would move. The children's own
  // ends stay blocking.
  UniqueFd out = std::move(next_input);
  ::fcntl(in.Get(), F_SETFL, O_NONBLOCK);
  ::fcntl(out.Get(), F_SETFL, O_NONBLOCK);
  // With nothing to send, closing at once gives the first program its end of file.
  if (input.empty()) in.Reset();

  const std::string timeout =
      names + " took longer than " + std::to_string(limits.time.count()) + " ms";
  std::string output;
  for (bool done = false; !done;) {
    // Rounded up, so that 0.4 ms left counts as 1 and not as a timeout.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected(timeout);
    pollfd fds[2] = {{.fd = out.Get(), .events = POLLIN, .revents = 0},
                     {.fd = in.Get(), .events = POLLOUT, .revents = 0}};
    // Once `in` is closed only the output is polled. The cap of 1000 ms keeps the value within an
    // int; the loop works out the time left again.
    const int ready =
        ::poll(fds, in ? 2 : 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) return std::unexpected("poll: " + SystemReason(errno));
    if (ready <= 0) continue;

    // Any event counts, not just POLLOUT: a vanished reader is reported as an error, and the write
    // then fails and closes `in`.
    if (in && fds[1].revents != 0) {
      const ssize_t n = ::write(in.Get(), input.data(), input.size());
      if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
      // A reader that stopped early (EPIPE) shows up in its exit status.
      if (input.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) in.Reset();
    }
    if (fds[0].revents != 0) {
      char buffer[16384];
      const ssize_t n = ::read(out.Get(), buffer, sizeof buffer);
      if (n > 0) {
        output.append(buffer, static_cast<std::size_t>(n));
        // Tested after appending, so the text can pass the limit by at most one buffer before the
        // call gives up. Exactly the limit is accepted.
        if (output.size() > limits.output_bytes) {
          return std::unexpected(programs.back()[0] + " wrote more than " +
                                 std::to_string(limits.output_bytes) + " bytes");
        }
      } else if (n == 0) {
        done = true;
      } else if (errno != EAGAIN && errno != EINTR) {
        return std::unexpected("read: " + SystemReason(errno));
      }
    }
  }
  // The last program may finish its output before the input is all taken. Closing here lets a
  // first program that still reads see the end, instead of waiting until the deadline.
  in.Reset();

  std::vector<std::optional<std::string>> failures;
  std::vector<bool> broken_pipe;  // killed writing to a later program that had ended
  for (Child& child : children) {
    const auto status = child.process.WaitUntil(deadline);
    if (!status && status.error() == ETIMEDOUT) return std::unexpected(timeout);
    failures.push_back(Failure(child, status));
    broken_pipe.push_back(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGPIPE);
  }
  // A later program's failure is the cause when it left an earlier one writing to nobody.
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (!failures[i]) continue;
    // If lame exits with status 1 and espeak-ng then dies of SIGPIPE, both have failed; espeak-ng
    // is passed over and lame is reported. Without a later failure the SIGPIPE itself is reported.
    const bool later_failed =
        std::any_of(failures.begin() + static_cast<std::ptrdiff_t>(i) + 1, failures.end(),
                    [](const auto& f) { return f.has_value(); });
    if (!(broken_pipe[i] && later_failed)) return std::unexpected(*failures[i]);
  }
  return output;
}

}  // namespace

std::expected<std::string, std::string> RunPipeline(const std::vector<std::string>& first,
                                                    const std::vector<std::string>& second,
                                                    std::string_view input,
                                                    const PipelineLimits& limits) {
  const std::vector<std::string> programs[] = {first, second};
  return RunChain(programs, input, limits);
}

std::expected<std::string, std::string> RunProgram(const std::vector<std::string>& argv,
                                                   std::string_view input,
                                                   const PipelineLimits& limits) {
  return RunChain(std::span(&argv, 1), input, limits);
}

std::vector<std::string> EspeakArguments(std::string_view text, Voice voice) {
  // Out-of-range settings are pulled into 0 to 15. Speed then spans 80 to 365 words per minute;
  // pitch 15 would give 150 and is held at 99, volume 15 would give 300 and is held at 200.
  const auto level = [](int v) { return std::clamp(v, 0, 15); };
  return {"espeak-ng",
          "-v",
          HasChineseCharacters(text) ? "cmn" : "en",
          "-s",
          std::to_string(80 + 19 * level(voice.speed)),  // words per minute, 175 at 5
          "-p",
          std::to_string(std::min(99, 10 * level(voice.pitch))),  // 0..99, 50 at 5
          "-a",
          std::to_string(std::min(200, 20 * level(voice.volume))),  // 0..200, 100 at 5
          "-b",
          "1",  // the input is UTF-8
          "--stdin",
          "--stdout"};
}

// The two dashes stand for standard input and standard output.
std::vector<std::string> LameArguments() { return {"lame", "--quiet", "-", "-"}; }

std::expected<std::string, std::string> SynthesizeMp3(std::string_view text, Voice voice) {
  // The text serves twice: its characters pick the voice, and it is the input itself, so a text
  // starting with "-" is not taken for an option.
  return RunPipeline(EspeakArguments(text, voice), LameArguments(), text, PipelineLimits{});
}

// Finds a missing model or program before any request does. It tests that the files can be read,
// not that their contents load.
std::expected<void, std::string> CheckRecognizer(const std::string& model_dir) {
  for (const char* part : {"en-us", "en-us.lm.bin", "cmudict-en-us.dict"}) {
    const std::string path = model_dir + "/" + part;
    if (::access(path.c_str(), R_OK) != 0) {
      return std::unexpected("no English speech model at " + model_dir + " (" + path + ": " +
                             SystemReason(errno) + "; install pocketsphinx-en-us)");
    }
  }
  if (!util::FindInPath(kRecognizerProgram, SearchPath())) {
    return std::unexpected(std::string(kRecognizerProgram) +
                           " not found in PATH (install pocketsphinx)");
  }
  return {};
}

// The model paths must match the names CheckRecognizer tests. The audio arrives on standard input,
// opened by path because -infile takes a file name.
std::vector<std::string> PocketsphinxArguments(const std::string& model_dir) {
  return {kRecognizerProgram,
          "-infile",
          "/dev/stdin",
          "-hmm",
          model_dir + "/en-us",
          "-lm",
          model_dir + "/en-us.lm.bin",
          "-dict",
          model_dir + "/cmudict-en-us.dict",
          "-logfn",
          "/dev/null"};
}

std::expected<std::string, std::string> RecognizeEnglish(std::span<const std::int16_t> samples,
                                                         const std::string& model_dir,
                                                         const PipelineLimits& limits) {
  std::string pcm(samples.size() * 2, '\0');  // 16-bit little-endian, as it expects
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Unsigned, so the shift brings in no sign bits: -2 becomes 0xFFFE and is stored as FE FF,
    // whatever the host's byte order.
    const auto sample = static_cast<std::uint16_t>(samples[i]);
    pcm[2 * i] = static_cast<char>(sample & 0xFF);
    pcm[2 * i + 1] = static_cast<char>(sample >> 8);
  }
  const auto output = RunProgram(PocketsphinxArguments(model_dir), pcm, limits);
  if (!output) return std::unexpected(output.error());

  // One line per stretch of speech between pauses.
  std::string text;
  // "go forward\n\nten meters\n" becomes "go forward ten meters": blank lines add no space.
  // Silence leaves the text empty, which means nothing was recognised.
  for (std::string_view rest = *output; !rest.empty();) {
    const auto end = rest.find('\n');
    const std::string_view line = util::Trim(rest.substr(0, end), util::kAsciiSpace);
    if (!line.empty()) {
      if (!text.empty()) text += ' ';
      text += line;
    }
    // A last line without a newline ends the loop here; npos + 1 would wrap to 0 and the same line
    // would be read forever.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return text;
}

Recognizer EnglishRecognizer(std::string model_dir) {
  // The directory is held by value, so the recognizer can outlive the argument. Each call runs a
  // program of its own.
  return [model_dir = std::move(model_dir)](std::span<const std::int16_t> samples) {
    return RecognizeEnglish(samples, model_dir);
  };
}

}  // namespace speakd::standin
