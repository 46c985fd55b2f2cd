// Test helpers for the engine's tests: a plain POSIX-socket HTTP client for 127.0.0.1, a console
// capture, and one engine serving a few routes on a loopback port for the whole test program.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "engine/engine.h"

namespace speakd::engine::testing {

// Every wait of a client is bounded by this receive timeout.
inline constexpr int kReceiveTimeoutSeconds = 10;

struct RawResponse {
  int status = 0;
  std::string status_line;  // without CRLF
  Headers headers;
  std::string body;  // de-chunked
  bool chunked = false;

  std::optional<std::string> Header(std::string_view name) const {
    const auto v = FindHeader(headers, name);
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
  }
};

class Client {
 public:
  explicit Client(std::uint16_t port, bool v6 = false) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    timeval tv{kReceiveTimeoutSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int rc;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    connected_ = rc == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Reads one answer. For a HEAD request (or 1xx, 204, 304) there is no body; without a length
  // or chunking the body runs to the close. nullopt on a close, reset or time-out before the end.
  std::optional<RawResponse> Read(bool head_request = false) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    RawResponse r;
    std::string_view head(buf_.data(), end + 2);
    std::size_t eol = head.find("\r\n");
    r.status_line = head.substr(0, eol);
    if (r.status_line.size() < 12) return std::nullopt;
    r.status = std::stoi(r.status_line.substr(9, 3));
    head.remove_prefix(eol + 2);
    while (!head.empty()) {
      eol = head.find("\r\n");
      const std::string_view line = head.substr(0, eol);
      const std::size_t colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      head.remove_prefix(eol + 2);
    }
    buf_.erase(0, end + 4);
    if (head_request || r.status / 100 == 1 || r.status == 204 || r.status == 304) return r;
    if (const auto te = r.Header("Transfer-Encoding"); te && *te == "chunked") {
      r.chunked = true;
      for (;;) {
        std::size_t crlf;
        while ((crlf = buf_.find("\r\n")) == std::string::npos) {
          if (!Fill()) return std::nullopt;
        }
        const std::size_t size = std::stoul(buf_.substr(0, crlf), nullptr, 16);
        if (!Need(crlf + 2 + size + 2)) return std::nullopt;
        r.body += buf_.substr(crlf + 2, size);
        buf_.erase(0, crlf + 2 + size + 2);
        if (size == 0) return r;
      }
    }
    if (const auto cl = r.Header("Content-Length")) {
      const std::size_t n = std::stoul(*cl);
      if (!Need(n)) return std::nullopt;
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
      return r;
    }
    while (Fill()) {
    }
    r.body = std::move(buf_);
    buf_.clear();
    return r;
  }

  // Whether the server closed the connection (end of stream or reset) with nothing more to read.
  bool ClosedByPeer() {
    if (!buf_.empty()) return false;
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
    buf_ += c;
    return false;
  }

 private:
  bool Fill() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  bool Need(std::size_t n) {
    while (buf_.size() < n) {
      if (!Fill()) return false;
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;  // received, not yet consumed
};

// Collects what an engine writes to standard output and standard error.
class Capture {
 public:
  Options MakeOptions(bool release) {
    Options o;
    o.release = release;
    o.out = [this](std::string_view s) { Add(out_, s); };
    o.err = [this](std::string_view s) { Add(err_, s); };
    return o;
  }
  std::string Out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard lock(mu_);
    return err_;
  }
  // Waits (bounded) until standard output holds needle; returns the line that holds it, or "".
  std::string WaitForOutLine(std::string_view needle) {
    std::unique_lock lock(mu_);
    std::size_t at = std::string::npos;
    cv_.wait_for(lock, std::chrono::seconds(kReceiveTimeoutSeconds),
                 [&] { return (at = out_.find(needle)) != std::string::npos; });
    if (at == std::string::npos) return {};
    const std::size_t begin = out_.rfind('\n', at);
    const std::size_t end = out_.find('\n', at);
    const std::size_t from = begin == std::string::npos ? 0 : begin + 1;
    return out_.substr(from, end == std::string::npos ? std::string::npos : end - from + 1);
  }
  bool WaitForErr(std::string_view needle) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(kReceiveTimeoutSeconds),
                        [&] { return err_.find(needle) != std::string::npos; });
  }

 private:
  void Add(std::string& to, std::string_view s) {
    {
      std::lock_guard lock(mu_);
      to += s;
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
};

// An engine in debug mode on 127.0.0.1, serving for the rest of the test program:
//   GET /             "ok"
//   GET /echo?q=...   the value of q
//   GET /size?n=N     N bytes of 'x'
//   GET /bytes        two binary bytes
//   GET /error        PlainError(500, "bad thing")
//   GET /panic        throws std::runtime_error("boom")
//   GET /late-panic   writes 201 "partial", then throws
struct Served {
  Capture console;
  Engine engine{console.MakeOptions(false)};
  std::uint16_t port = 0;
};

inline Served& SharedServer() {
  static Served* const s = [] {
    auto* served = new Served;  // lives as long as its connection threads: to the end
    Engine& e = served->engine;
    e.GET("/", "test.ok", [](Context& c) { c.String(200, "ok"); });
    e.GET("/echo", "test.echo", [](Context& c) { c.String(200, c.Query("q")); });
    e.GET("/size", "test.size",
          [](Context& c) { c.String(200, std::string(std::stoul(c.Query("n")), 'x')); });
    e.GET("/bytes", "test.bytes", [](Context& c) { c.String(200, std::string("\x00\x01", 2)); });
    e.GET("/error", "test.error", [](Context& c) { c.PlainError(500, "bad thing"); });
    e.GET("/panic", "test.panic", [](Context&) -> void { throw std::runtime_error("boom"); });
    e.GET("/late-panic", "test.late_panic", [](Context& c) {
      c.String(201, "partial");
      throw std::runtime_error("late boom");
    });
    if (const std::string err = e.Listen("127.0.0.1:0"); !err.empty()) {
      throw std::runtime_error(err);
    }
    served->port = e.Port();
    std::thread([&e] { e.Serve(); }).detach();
    return served;
  }();
  return *s;
}

}  // namespace speakd::engine::testing
