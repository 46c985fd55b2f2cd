#include "localvoice/local_voice.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <sstream>
#include <utility>

#include "player/player.h"
#include "util/child.h"
#include "util/fd.h"
#include "util/spawn.h"
#include "util/system_error.h"
#include "util/utf8.h"
#include "wav/wav.h"

extern char** environ;

namespace speakd {
namespace {

using Clock = std::chrono::steady_clock;

// How often a stop request is looked at while the program writes nothing.
constexpr int kLookEveryMs = 200;

// The longest WAV header looked at: espeak-ng's is the canonical 44 bytes.
constexpr std::size_t kHeaderBytes = 4096;

// The program's audio as a WAV file that says its own lengths. espeak-ng writing to a pipe cannot
// go back to fill them in and leaves them at their largest; a player that trusts them would read
// past the end.
std::expected<void, std::string> SetWavLengths(std::string& audio) {
  std::istringstream head(audio.substr(0, kHeaderBytes));
  auto info = wav::ReadWavHeader(head);
  if (!info) return std::unexpected(std::move(info.error()));
  const auto data_at = static_cast<std::size_t>(head.tellg());
  if (data_at != 44) return {};  // not the canonical layout: left as it came
  info->data_bytes = static_cast<std::uint32_t>(audio.size() - data_at);
  audio.replace(0, data_at, wav::WavHeader(*info));
  return {};
}

// Waits for the program until deadline (ETIMEDOUT), looking at stop every kLookEveryMs
// (ECANCELED). The wait status, or waitpid's error. Kept out of line: inlined, it makes g++ 12
// warn that the child's kept status may be read uninitialised, which it is not.
[[gnu::noinline]] std::expected<int, int> AwaitExit(util::Child& child, Clock::time_point deadline,
                                  const std::stop_token& stop) {
  for (;;) {
    const auto look = Clock::now() + std::chrono::milliseconds(kLookEveryMs);
    auto ended = child.WaitUntil(std::min(deadline, look));
    if (ended || ended.error() != ETIMEDOUT) return ended;
    if (stop.stop_requested()) return std::unexpected(ECANCELED);
    if (Clock::now() >= deadline) return ended;
  }
}

}  // namespace

std::string_view LocalVoiceName(std::string_view text) {
  return utf8::HasHan(text) ? "cmn" : "en";
}

std::vector<std::string> LocalVoiceArguments(std::string_view text) {
  return {"-v", std::string(LocalVoiceName(text)), "-b", "1", "--stdin", "--stdout"};
}

std::expected<LocalVoice, std::string> LocalVoice::Find(std::string_view program,
                                                        const char* path_list) {
  auto path = LookPath(program, path_list);
  if (!path) return std::unexpected(std::move(path.error()));
  return LocalVoice(std::move(*path), std::string(program));
}

std::expected<std::string, std::string> LocalVoice::Speak(std::string_view text,
                                                          std::stop_token stop) const {
  if (stop.stop_requested()) return std::unexpected(name_ + " was stopped");
  auto input = util::MakeChildPipe();
  if (!input) return std::unexpected("pipe: " + util::SystemReason(input.error()));
  auto output = util::MakeChildPipe();
  if (!output) return std::unexpected("pipe: " + util::SystemReason(output.error()));

  util::SpawnFileActions files;
  files.Dup2(input->read.Get(), 0);
  files.Dup2(output->write.Get(), 1);
  files.Open(2, "/dev/null", O_WRONLY);
  files.CloseFrom(3);
  // As the player starts: no signal blocked (the service blocks its stop signals in every
  // thread) and SIGPIPE at its default (the service ignores it for itself only).
  util::SpawnAttributes attributes;
  sigset_t signals;
  sigemptyset(&signals);
  attributes.SigMask(signals);
  sigaddset(&signals, SIGPIPE);
  attributes.SigDefault(signals);
  const auto cannot_start = [this](int err) {
    return std::unexpected("fork/exec " + path_ + ": " + util::SystemReason(err));
  };
  if (files.Error() != 0) return cannot_start(files.Error());
  if (attributes.Error() != 0) return cannot_start(attributes.Error());

  std::vector<std::string> args = LocalVoiceArguments(text);
  args.insert(args.begin(), name_);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (const int err =
          posix_spawn(&pid, path_.c_str(), files.Get(), attributes.Get(), argv.data(), environ);
      err != 0) {
    return cannot_start(err);
  }
  util::Child child(pid);
  // The child holds the only other ends now: its exit ends the output, and its input ends when
  // ours is closed.
  input->read.Reset();
  output->write.Reset();
  util::UniqueFd in = std::move(input->write);
  util::UniqueFd out = std::move(output->read);
  if (::fcntl(in.Get(), F_SETFL, O_NONBLOCK) != 0 ||
      ::fcntl(out.Get(), F_SETFL, O_NONBLOCK) != 0) {
    return std::unexpected("fcntl: " + util::SystemReason(errno));
  }
  if (text.empty()) in.Reset();

  const auto deadline = Clock::now() + limit_.length;
  const auto stopped = [&](std::string why) {
    child.Terminate(kStopGrace);
    return std::unexpected(std::move(why));
  };
  const std::string too_slow = name_ + " ran longer than " + limit_.text + " and was stopped";
  std::string audio;
  for (bool ended = false; !ended;) {
    if (stop.stop_requested()) return stopped(name_ + " was stopped");
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return stopped(too_slow);
    pollfd fds[2] = {{.fd = out.Get(), .events = POLLIN, .revents = 0},
                     {.fd = in.Get(), .events = POLLOUT, .revents = 0}};
    const int ready = ::poll(fds, in ? 2 : 1,
                             static_cast<int>(std::min<decltype(left)>(left, kLookEveryMs)));
    if (ready < 0 && errno != EINTR) return stopped("poll: " + util::SystemReason(errno));
    if (ready <= 0) continue;
    if (in && fds[1].revents != 0) {
      const ssize_t n = ::write(in.Get(), text.data(), text.size());
      if (n > 0) text.remove_prefix(static_cast<std::size_t>(n));
      // A program that stopped reading (EPIPE) tells why by its exit status.
      if (text.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) in.Reset();
    }
    if (fds[0].revents == 0) continue;
    char buffer[16384];
    const ssize_t n = ::read(out.Get(), buffer, sizeof buffer);
    if (n > 0) {
      audio.append(buffer, static_cast<std::size_t>(n));
      if (audio.size() > kLocalVoiceMaxBytes) {
        return stopped(name_ + " wrote more than " + std::to_string(kLocalVoiceMaxBytes >> 20) +
                       " MiB");
      }
    } else if (n == 0) {
      ended = true;
    } else if (errno != EAGAIN && errno != EINTR) {
      return stopped("read: " + util::SystemReason(errno));
    }
  }
  in.Reset();

  // The output has ended; the program itself is waited for until the same deadline.
  const auto status = AwaitExit(child, deadline, stop);
  if (!status && status.error() == ECANCELED) return stopped(name_ + " was stopped");
  if (!status && status.error() == ETIMEDOUT) return stopped(too_slow);
  if (!status) return std::unexpected("wait: " + util::SystemReason(status.error()));
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::unexpected(ExitText(*status));
  if (auto set = SetWavLengths(audio); !set) {
    return std::unexpected(name_ + " wrote no WAV audio (" + set.error() + ")");
  }
  return audio;
}

}  // namespace speakd
