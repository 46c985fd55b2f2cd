#include "speakd/player.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "util/child.h"
#include "util/system_error.h"

extern char** environ;

namespace speakd {
namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Owners of posix_spawn's attribute objects.
struct FileActions {
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  posix_spawn_file_actions_t actions;
};

}  // namespace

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
  const std::string name(program);
  std::string_view dirs = path_list == nullptr ? "" : path_list;
  if (!dirs.empty()) {
    for (;;) {
      const auto colon = dirs.find(':');
      const std::string_view dir = dirs.substr(0, colon);
      std::string candidate = dir.empty() ? "./" + name : std::string(dir) + "/" + name;
      if (IsExecutableFile(candidate)) return candidate;
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  return std::unexpected("exec: \"" + name + "\": executable file not found in $PATH");
}

std::expected<void, std::string> RunPlayer(std::string_view program, const std::string& argument) {
  auto path = LookPath(program, std::getenv("PATH"));
  if (!path) return std::unexpected(path.error());

  FileActions files;
  posix_spawn_file_actions_addopen(&files.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files.actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&files.actions, 3);  // listening and client sockets too

  std::string arg0(program);
  std::string arg1 = argument;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  if (const int err = posix_spawn(&pid, path->c_str(), &files.actions, nullptr, argv, environ);
      err != 0) {
    return std::unexpected("fork/exec " + *path + ": " + util::SystemReason(err));
  }
  util::Child child(pid);
  const auto status = child.Wait();
  if (!status) return std::unexpected("wait: " + util::SystemReason(status.error()));
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
  return std::unexpected(ExitText(*status));
}

}  // namespace speakd
