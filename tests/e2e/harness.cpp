#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace speakd::e2e {
namespace {

using Clock = std::chrono::steady_clock;

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The body of a chunked message starting at bytes; nullopt while incomplete.
std::optional<std::string> Unchunk(std::string_view bytes, std::size_t& consumed) {
  std::string body;
  std::size_t at = 0;
  for (;;) {
    const auto eol = bytes.find("\r\n", at);
    if (eol == std::string_view::npos) return std::nullopt;
    const std::size_t size =
        std::strtoul(std::string(bytes.substr(at, eol - at)).c_str(), nullptr, 16);
    at = eol + 2;
    if (size == 0) {
      const auto end = bytes.find("\r\n", at);  // no trailers expected
      if (end == std::string_view::npos) return std::nullopt;
      consumed = end + 2;
      return body;
    }
    if (bytes.size() < at + size + 2) return std::nullopt;
    body += bytes.substr(at, size);
    at += size + 2;
  }
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = "/tmp/" + std::string(prefix) + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    lines.emplace_back(text.substr(0, eol));
    if (eol == std::string_view::npos) break;
    text.remove_prefix(eol + 1);
  }
  return lines;
}

std::uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (SameText(n, name)) return v;
  }
  return std::nullopt;
}

std::optional<HttpResponse> ParseResponse(std::string_view bytes, std::size_t& consumed) {
  const auto head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::nullopt;
  HttpResponse r;
  const std::vector<std::string> lines = Lines(bytes.substr(0, head_end));
  if (lines.empty() || !lines[0].starts_with("HTTP/1.")) return std::nullopt;
  r.status = std::atoi(lines[0].c_str() + 9);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  const std::string_view rest = bytes.substr(head_end + 4);
  if (const auto te = r.Header("Transfer-Encoding"); te && SameText(*te, "chunked")) {
    std::size_t used = 0;
    auto body = Unchunk(rest, used);
    if (!body) return std::nullopt;
    r.body = std::move(*body);
    consumed = head_end + 4 + used;
    return r;
  }
  const auto length = r.Header("Content-Length");
  const std::size_t size = length ? std::strtoul(length->c_str(), nullptr, 10) : 0;
  if (rest.size() < size) return std::nullopt;
  r.body = std::string(rest.substr(0, size));
  consumed = head_end + 4 + size;
  return r;
}

std::expected<HttpConnection, std::string> HttpConnection::Connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  const sockaddr_in a = Loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(std::string("connect: ") + std::strerror(err));
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return HttpConnection(fd);
}

HttpConnection::HttpConnection(HttpConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

HttpConnection& HttpConnection::operator=(HttpConnection&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

HttpConnection::~HttpConnection() { Close(); }

void HttpConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool HttpConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string GetRequest(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

bool HttpConnection::SendGet(std::string_view target) { return Send(GetRequest(target)); }

std::expected<HttpResponse, std::string> HttpConnection::Receive(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    std::size_t consumed = 0;
    if (auto r = ParseResponse(buffer_, consumed)) {
      buffer_.erase(0, consumed);
      return std::move(*r);
    }
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
      return std::unexpected("no whole answer within " + std::to_string(timeout.count()) + " ms");
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0)
      return std::unexpected("connection closed after " + std::to_string(buffer_.size()) +
                             " bytes");
    if (n < 0) return std::unexpected(std::string("recv: ") + std::strerror(errno));
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::expected<HttpResponse, std::string> HttpConnection::Get(std::string_view target,
                                                             milliseconds timeout) {
  if (!SendGet(target)) return std::unexpected(std::string("send: ") + std::strerror(errno));
  return Receive(timeout);
}

std::expected<Process, std::string> Process::Spawn(const ProcessOptions& options) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  const auto or_null = [](const std::string& p) { return p.empty() ? "/dev/null" : p.c_str(); };
  posix_spawn_file_actions_addopen(&files, 0, or_null(options.stdin_path), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, or_null(options.stdout_path),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&files, 2, or_null(options.stderr_path),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&files, options.cwd.c_str());
  // The test's own descriptors (the fake cloud's sockets among them) stay with the test.
  posix_spawn_file_actions_addclosefrom_np(&files, 3);

  std::vector<std::string> strings;
  if (!options.emulator.empty()) strings.push_back(options.emulator);
  strings.push_back(options.binary);
  strings.insert(strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  // The child starts with no signal blocked or ignored, whatever the test runner left in place,
  // so that what its own children see is its doing.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  for (const int sig : options.ignored_signals) {
    ::signal(sig, SIG_IGN);
    sigdelset(&all, sig);
  }
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int err =
      posix_spawn(&pid, strings.front().c_str(), &files, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
  if (err != 0) return std::unexpected("posix_spawn " + options.binary + ": " + std::strerror(err));
  Process process(pid);
  if (options.file_size_limit) {
    const auto bytes = static_cast<rlim_t>(*options.file_size_limit);
    const rlimit limit{bytes, bytes};
    if (::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr) != 0) {
      return std::unexpected(std::string("prlimit: ") + std::strerror(errno));
    }
  }
  return process;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Kill();
    pid_ = std::exchange(other.pid_, -1);
    status_ = other.status_;
  }
  return *this;
}

std::optional<int> Process::Wait(milliseconds timeout) {
  if (status_) return status_;
  if (pid_ < 0) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(2));
  }
}

bool Process::Running() { return pid_ >= 0 && !Wait(milliseconds(0)).has_value(); }

void Process::Kill() {
  if (pid_ < 0 || status_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
}

std::string DescribeStatus(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return "signal " + std::to_string(WTERMSIG(wait_status));
  return "status " + std::to_string(wait_status);
}

std::expected<Speakd, std::string> StartSpeakd(ProcessOptions options, milliseconds timeout) {
  const std::vector<std::string> extra_args = options.args;
  std::string last_error = "no attempt";
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint16_t port = FreePort();
    options.args = {"-addr", "127.0.0.1:" + std::to_string(port)};
    options.args.insert(options.args.end(), extra_args.begin(), extra_args.end());
    auto process = Process::Spawn(options);
    if (!process) return std::unexpected(process.error());

    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (auto status = process->Wait(milliseconds(0))) {
        last_error = "speakd ended (" + DescribeStatus(*status) + ")";
        break;
      }
      if (HttpConnection::Connect(port)) return Speakd{std::move(*process), port};
      std::this_thread::sleep_for(milliseconds(5));
    }
    if (process->Running()) return std::unexpected("speakd did not listen within the time allowed");
    // Someone may have taken the port between FreePort and its listen: then try another.
    if (!options.stderr_path.empty() &&
        ReadFile(options.stderr_path).find("start server error:") == std::string::npos) {
      break;
    }
  }
  return std::unexpected(last_error);
}

}  // namespace speakd::e2e
