#include "player/player.h"

#include <functional>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <memory>

#include "util/child.h"
#include "util/fd.h"
#include "util/path.h"
#include "util/spawn.h"
#include "util/system_error.h"

extern char** environ;

namespace speakd {
namespace {

// Standard input and output /dev/null, standard error the pipe's write end; nothing else (the
// listening and client sockets least of all).
void AddStreams(util::SpawnFileActions& files, int error_pipe) {
  files.Open(0, "/dev/null", O_RDONLY);
  files.Open(1, "/dev/null", O_WRONLY);
  files.Dup2(error_pipe, 2);
  files.CloseFrom(3);
}

// The player starts with no signal blocked, whichever thread starts it (the service blocks the
// signals that stop it in all of its threads), and with SIGPIPE at its default action: the
// service ignores it for itself only.
void SetSignals(util::SpawnAttributes& attributes) {
  sigset_t signals;
  sigemptyset(&signals);
  attributes.SigMask(signals);
  sigaddset(&signals, SIGPIPE);
  attributes.SigDefault(signals);
}

// A pipe for the player's standard error (util::MakeChildPipe). The read end does not block.
std::expected<util::Pipe, int> MakeErrorPipe() {
  auto pipe = util::MakeChildPipe();
  if (!pipe) return pipe;
  if (::fcntl(pipe->read.Get(), F_SETFL, O_NONBLOCK) != 0) return std::unexpected(errno);
  return pipe;
}

// How often a player that writes nothing is looked at, in case it ended while something it started
// keeps its standard error open.
constexpr int kLookEveryMs = 200;

// Reads what is there without blocking, keeping the tail. False at the end of the output (or when
// it cannot be read any more).
bool ReadAvailable(int fd, PlayerOutputTail& tail) {
  char buffer[4096];
  for (int reads = 0; reads < 256; ++reads) {  // bounded: a writer that never stops yields a turn
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      tail.Append(std::string_view(buffer, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
  return true;
}

using Clock = std::chrono::steady_clock;

// poll's timeout: kLookEveryMs, or what is left until the deadline when that is less (rounded up,
// so that the loop does not spin just before it).
int PollTimeout(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return kLookEveryMs;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left, 0, kLookEveryMs));
}

// After its output has ended: waits for the player itself, until the deadline. A stop request is
// looked at every kLookEveryMs meanwhile (ECANCELED); without one possible, the wait is one call.
std::expected<int, int> AwaitEnd(util::Child& child,
                                 const std::optional<Clock::time_point>& deadline,
                                 const std::stop_token& stop) {
  if (!stop.stop_possible()) return deadline ? child.WaitUntil(*deadline) : child.Wait();
  for (;;) {
    auto until = Clock::now() + std::chrono::milliseconds(kLookEveryMs);
    if (deadline) until = std::min(until, *deadline);
    const auto status = child.WaitUntil(until);
    if (status || status.error() != ETIMEDOUT) return status;
    if (stop.stop_requested()) return std::unexpected(ECANCELED);
    if (deadline && Clock::now() >= *deadline) return status;
  }
}

// Keeps reading the player's standard error until the player has ended and the output is drained,
// or the output ends (then the player is simply waited for). Returns the wait status; ETIMEDOUT
// when the deadline came first, ECANCELED when a stop was requested, the player still running.
std::expected<int, int> WatchPlayer(util::Child& child, int fd, PlayerOutputTail& tail,
                                    const std::optional<Clock::time_point>& deadline,
                                    const std::stop_token& stop) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  for (;;) {
    const int ready = ::poll(&p, 1, PollTimeout(deadline));
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && !ReadAvailable(fd, tail)) break;
    if (!child.Running()) {
      // Ended, but something it started may hold the pipe: take what is there and stop.
      static_cast<void>(ReadAvailable(fd, tail));
      break;
    }
    if (stop.stop_requested()) return std::unexpected(ECANCELED);
    if (deadline && Clock::now() >= *deadline) return std::unexpected(ETIMEDOUT);
  }
  return AwaitEnd(child, deadline, stop);
}

// Asks a player that ran too long (or is stopped) to end, then makes it; it is reaped either way.
void Stop(util::Child& child) { child.Terminate(kStopGrace); }

}  // namespace

void PlayerOutputTail::Append(std::string_view output) {
  if (in_long_line_) {
    const auto eol = output.find('\n');
    if (eol == std::string_view::npos) return;
    output.remove_prefix(eol + 1);
    in_long_line_ = false;
  }
  text_ += output;
  if (text_.size() <= kKeep) return;
  // Drop at least the excess, up to the line break that ends the last line touched by it.
  const std::size_t excess = text_.size() - kKeep;
  const auto eol = text_.find('\n', excess - 1);
  if (eol == std::string::npos) {
    text_.clear();  // the last line is longer than what is kept: none of it is a line
    in_long_line_ = true;
    return;
  }
  text_.erase(0, eol + 1);
}

bool PlayerOutputTail::HasLine(std::string_view line) const {
  std::string_view rest = text_;
  while (!rest.empty()) {
    const auto eol = rest.find('\n');
    std::string_view candidate = rest.substr(0, eol);
    if (candidate.ends_with('\r')) candidate.remove_suffix(1);
    if (candidate == line) return true;
    if (eol == std::string_view::npos) break;
    rest.remove_prefix(eol + 1);
  }
  return false;
}

std::string SignalName(int signal) {
  static constexpr std::array<const char*, 32> kNames = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (signal >= 1 && signal < static_cast<int>(kNames.size())) return kNames[signal];
  return "signal " + std::to_string(signal);
}

std::string ExitText(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    std::string text = "signal: " + SignalName(WTERMSIG(wait_status));
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return "exit status " + std::to_string(wait_status);
}

std::expected<std::string, std::string> LookPath(std::string_view program, const char* path_list) {
  if (auto found = util::FindInPath(program, path_list)) return *found;
  return std::unexpected("exec: \"" + std::string(program) + "\": executable file not found in $PATH");
}

std::expected<void, std::string> RunPlayer(std::string_view program, const std::string& argument,
                                           const std::optional<Duration>& limit,
                                           std::stop_token stop,
                                           const std::function<void()>& started) {
  std::string arg0(program);
  if (stop.stop_requested()) return std::unexpected(arg0 + " was stopped");
  auto path = LookPath(program, std::getenv("PATH"));
  if (!path) return std::unexpected(path.error());

  auto pipe = MakeErrorPipe();
  if (!pipe) return std::unexpected("pipe: " + util::SystemReason(pipe.error()));
  // A player started without its descriptors or its signal mask in place must not start at all.
  util::SpawnFileActions files;
  AddStreams(files, pipe->write.Get());
  util::SpawnAttributes attributes;
  SetSignals(attributes);
  const auto cannot_start = [&path](int err) {
    return std::unexpected("fork/exec " + *path + ": " + util::SystemReason(err));
  };
  if (files.Error() != 0) return cannot_start(files.Error());
  if (attributes.Error() != 0) return cannot_start(attributes.Error());

  std::string arg1 = argument;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  if (const int err =
          posix_spawn(&pid, path->c_str(), files.Get(), attributes.Get(), argv, environ);
      err != 0) {
    return cannot_start(err);
  }
  util::Child child(pid);
  pipe->write.Reset();  // the player holds the only write end now: its exit ends the output
  if (started) started();

  PlayerOutputTail tail;
  std::optional<Clock::time_point> deadline;
  if (limit) deadline = Clock::now() + limit->length;
  const auto status = WatchPlayer(child, pipe->read.Get(), tail, deadline, stop);
  if (!status && status.error() == ETIMEDOUT && limit) {
    Stop(child);
    return std::unexpected(arg0 + " ran longer than " + limit->text + " and was stopped");
  }
  if (!status && status.error() == ECANCELED) {
    Stop(child);
    return std::unexpected(arg0 + " was stopped");
  }
  if (!status) return std::unexpected("wait: " + util::SystemReason(status.error()));
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::unexpected(ExitText(*status));
  // mplayer ends with status 0 when it found no audio device to play on, or no audio in its file;
  // it says so on standard error, and that is the only sign that nothing was heard.
  const std::string unopened = "Failed to open " + argument + ".";
  for (const std::string_view line :
       {kNoSoundLine, kUnknownFormatLine, kUnreadableStreamLine, std::string_view(unopened)}) {
    if (tail.HasLine(line)) return std::unexpected(arg0 + ": " + std::string(line));
  }
  return {};
}

}  // namespace speakd
