// Helpers for driving the built speakd binary from outside: a child process started with
// posix_spawn (no shell) and a controlled environment, and temporary directories (the HTTP
// client is support/loopback.h). Used by the end-to-end tests and the benchmarks. Every wait takes a bound and gives up when it has passed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/loopback.h"

namespace speakd::e2e {

using std::chrono::milliseconds;

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The whole file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view content);
bool Exists(const std::string& path);
std::vector<std::string> Lines(std::string_view text);  // split at "\n", no empty last line

// The loopback HTTP client and free ports of every test.
using testing::FreePort;
using testing::GetRequest;
using testing::HttpConnection;
using testing::HttpResponse;
using testing::ParseResponse;

struct ProcessOptions {
  std::string binary;
  std::string emulator;           // non-empty: binary runs under it (qemu-arm in a cross build)
  std::vector<std::string> args;  // after argv[0], which is the binary's path
  std::map<std::string, std::string> env;            // the child's whole environment
  std::string cwd;                                   // empty: ours
  std::string stdin_path, stdout_path, stderr_path;  // empty: /dev/null
  // Every other signal starts at its default action, none blocked. posix_spawn can only hand an
  // ignored signal on, so Spawn ignores these in the calling process too.
  std::vector<int> ignored_signals;
  std::optional<std::uint64_t> file_size_limit;  // RLIMIT_FSIZE in bytes, set right after the start
};

// A child process; killed (SIGKILL) and reaped on destruction unless it was reaped before.
class Process {
 public:
  static std::expected<Process, std::string> Spawn(const ProcessOptions& options);
  Process(Process&& other) noexcept : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}
  Process& operator=(Process&& other) noexcept;
  ~Process() { Kill(); }

  pid_t Pid() const { return pid_; }
  // Reaps the child if it has ended (waiting up to timeout); its wait status, or nullopt.
  std::optional<int> Wait(milliseconds timeout);
  bool Running();
  void Kill();

 private:
  explicit Process(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// "exit 3", "signal 9": a wait status for messages.
std::string DescribeStatus(int wait_status);

// speakd started with "-addr 127.0.0.1:PORT" on a free port and waited for until it accepts
// connections. A start that loses its port to someone else is retried on another.
struct Speakd {
  Process process;
  std::uint16_t port = 0;
};
std::expected<Speakd, std::string> StartSpeakd(ProcessOptions options, milliseconds timeout);

}  // namespace speakd::e2e
