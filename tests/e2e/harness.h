// Helpers for driving the built speakd binary from outside: a child process started with
// posix_spawn (no shell) and a controlled environment, a small HTTP/1.1 client on plain POSIX
// sockets for 127.0.0.1, and temporary directories. Used by the end-to-end tests and the
// benchmarks. Every wait takes a bound and gives up when it has passed.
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

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t FreePort();

// Percent-encodes every byte but the unreserved ones, for a query value.
std::string QueryEscape(std::string_view text);

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // First value of a header, names compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
};

// Parses one response from the front of bytes: nullopt while it is incomplete. Bodies are
// delimited by Content-Length (or absent for 1xx/204/304 and answers to HEAD, which this client
// does not send); chunked bodies are understood too. consumed gets the length of the response.
std::optional<HttpResponse> ParseResponse(std::string_view bytes, std::size_t& consumed);

// One client connection to 127.0.0.1:port.
class HttpConnection {
 public:
  static std::expected<HttpConnection, std::string> Connect(std::uint16_t port);
  HttpConnection(HttpConnection&& other) noexcept;
  HttpConnection& operator=(HttpConnection&& other) noexcept;
  ~HttpConnection();

  // Writes all bytes; false on failure.
  bool Send(std::string_view bytes);
  // Sends "GET target HTTP/1.1" with a Host header (the connection stays open).
  bool SendGet(std::string_view target);
  // Waits up to timeout for one whole response.
  std::expected<HttpResponse, std::string> Receive(milliseconds timeout);
  std::expected<HttpResponse, std::string> Get(std::string_view target, milliseconds timeout);
  void Close();
  int Fd() const { return fd_; }

 private:
  explicit HttpConnection(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::string buffer_;
};

// The request text SendGet writes.
std::string GetRequest(std::string_view target);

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
