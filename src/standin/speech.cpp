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

#include "util/child.h"
#include "util/fd.h"
#include "util/system_error.h"

namespace speakd::standin {
namespace {

using Clock = std::chrono::steady_clock;

using util::SystemReason;
using util::UniqueFd;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, std::string> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected("pipe: " + SystemReason(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A started program and its name for messages. Until it has been waited for, its owner kills and
// reaps it, so no path leaves a process behind.
struct Child {
  std::string name;
  util::Child process;
};

std::expected<Child, std::string> Spawn(const std::vector<std::string>& argv, int in, int out) {
  if (argv.empty()) return std::unexpected(std::string("no program to run"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Only PATH: nothing else of this process's environment (its credentials least of all).
  const char* path = std::getenv("PATH");
  std::string path_entry = std::string("PATH=") + (path ? path : "/usr/bin:/bin");
  char* env[] = {path_entry.data(), nullptr};

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attributes, args.data(), env);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(argv[0] + " could not be started: " + SystemReason(rc));
  return Child{.name = argv[0], .process = util::Child(pid)};
}

// Why a program failed, from its wait status (or waitpid's error); nullopt for a clean exit.
std::optional<std::string> Failure(const Child& child, const std::expected<int, int>& status) {
  if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return std::nullopt;
  if (status && WIFEXITED(*status)) {
    return child.name + " exited with status " + std::to_string(WEXITSTATUS(*status));
  }
  if (status && WIFSIGNALED(*status)) {
    return child.name + " was killed by signal " + std::to_string(WTERMSIG(*status));
  }
  return child.name + " ended abnormally";
}

}  // namespace

std::expected<std::string, std::string> RunPipeline(const std::vector<std::string>& first,
                                                    const std::vector<std::string>& second,
                                                    std::string_view input,
                                                    const PipelineLimits& limits) {
  const auto deadline = Clock::now() + limits.time;
  auto to_first = MakePipe();
  auto between = MakePipe();
  auto from_second = MakePipe();
  if (!to_first) return std::unexpected(to_first.error());
  if (!between) return std::unexpected(between.error());
  if (!from_second) return std::unexpected(from_second.error());

  auto reader = Spawn(first, to_first->read.Get(), between->write.Get());
  if (!reader) return std::unexpected(reader.error());
  auto writer = Spawn(second, between->read.Get(), from_second->write.Get());
  if (!writer) return std::unexpected(writer.error());
  // The children hold their own copies; keeping these open would hide the ends of the streams.
  to_first->read.Reset();
  between->read.Reset();
  between->write.Reset();
  from_second->write.Reset();

  UniqueFd& in = to_first->write;
  UniqueFd& out = from_second->read;
  ::fcntl(in.Get(), F_SETFL, O_NONBLOCK);
  ::fcntl(out.Get(), F_SETFL, O_NONBLOCK);
  if (input.empty()) in.Reset();

  const std::string timeout = first[0] + " | " + second[0] + " took longer than " +
                              std::to_string(limits.time.count()) + " ms";
  std::string output;
  for (bool done = false; !done;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected(timeout);
    pollfd fds[2] = {{.fd = out.Get(), .events = POLLIN, .revents = 0},
                     {.fd = in.Get(), .events = POLLOUT, .revents = 0}};
    const int ready =
        ::poll(fds, in ? 2 : 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) return std::unexpected("poll: " + SystemReason(errno));
    if (ready <= 0) continue;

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
        if (output.size() > limits.output_bytes) {
          return std::unexpected(second[0] + " wrote more than " +
                                 std::to_string(limits.output_bytes) + " bytes");
        }
      } else if (n == 0) {
        done = true;
      } else if (errno != EAGAIN && errno != EINTR) {
        return std::unexpected("read: " + SystemReason(errno));
      }
    }
  }
  in.Reset();

  std::optional<std::string> failures[2];
  bool broken_pipe = false;  // the first program was killed writing to a second that had ended
  for (int i = 0; i < 2; ++i) {
    Child& child = i == 0 ? *reader : *writer;
    const auto status = child.process.WaitUntil(deadline);
    if (!status && status.error() == ETIMEDOUT) return std::unexpected(timeout);
    failures[i] = Failure(child, status);
    if (i == 0) broken_pipe = status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGPIPE;
  }
  // The second program's failure is the cause when it left the first one writing to nobody.
  if (failures[0] && !(broken_pipe && failures[1])) return std::unexpected(*failures[0]);
  if (failures[1]) return std::unexpected(*failures[1]);
  return output;
}

std::vector<std::string> EspeakArguments(std::string_view text, Voice voice) {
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

std::vector<std::string> LameArguments() { return {"lame", "--quiet", "-", "-"}; }

std::expected<std::string, std::string> SynthesizeMp3(std::string_view text, Voice voice) {
  return RunPipeline(EspeakArguments(text, voice), LameArguments(), text, PipelineLimits{});
}

}  // namespace speakd::standin
