/*
 * Opens loopback sockets and reads HTTP/1.1 responses from them for the tests. On a connection,
 * received bytes gather in buffer_: Fill appends one read, Receive has ParseResponse try the whole
 * buffer again after each read, and a parsed response is cut from the front, so bytes of a
 * following one stay for the next call. The parser keeps no state between tries and reports its
 * length through consumed. Failures come back as text built from errno, which is therefore read
 * before another call can change it.
 */
#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "util/ascii.h"
#include "util/fd.h"
#include "util/system_error.h"

namespace speakd::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string Failed(std::string_view what, int err) {
  return std::string(what) + ": " + util::SystemReason(err);
}

// The body of a chunked message starting at bytes; nullopt while incomplete.
std::optional<std::string> Unchunk(std::string_view bytes, std::size_t& consumed) {
  // Decoding restarts at the first chunk on every call, and consumed is set only on success. For
  // "4\r\nWiki\r\n0\r\n\r\n" the data starts at 3, the next size line at 9, and consumed becomes
  // 14.
  std::string body;
  std::size_t at = 0;
  for (;;) {
    const auto eol = bytes.find("\r\n", at);
    if (eol == std::string_view::npos) return std::nullopt;
    // The copy gives strtoul a terminated string, which a string_view does not promise. Parsing
    // stops at the first character that is not a hex digit, so a chunk extension after ";" is
    // ignored.
    const std::size_t size =
        std::strtoul(std::string(bytes.substr(at, eol - at)).c_str(), nullptr, 16);
    at = eol + 2;
    if (size == 0) {
      const auto end = bytes.find("\r\n", at);  // no trailers expected
      if (end == std::string_view::npos) return std::nullopt;
      consumed = end + 2;
      return body;
    }
    // The extra 2 is the CRLF that follows the chunk's data; it must have arrived too, because at
    // skips over it.
    if (bytes.size() < at + size + 2) return std::nullopt;
    body += bytes.substr(at, size);
    at += size + 2;
  }
}

}  // namespace

std::expected<Listener, std::string> ListenLoopback(int backlog) {
  Listener l{.fd = util::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
  if (!l.fd) return std::unexpected(Failed("socket", errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // sin_port is still 0 here, which makes the system pick a free port.
  if (::bind(l.fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return std::unexpected(Failed("bind", errno));
  }
  if (::listen(l.fd.Get(), backlog) != 0) return std::unexpected(Failed("listen", errno));
  // The chosen port is known only after bind, so it is read back into a.
  if (::getsockname(l.fd.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return std::unexpected(Failed("getsockname", errno));
  }
  l.port = ntohs(a.sin_port);
  return l;
}

std::uint16_t FreePort() {
  const auto listener = ListenLoopback(1);  // closed again at once
  // 0 means that no listener could be opened.
  return listener ? listener->port : 0;
}

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (util::EqualsIgnoreCase(n, name)) return v;
  }
  return std::nullopt;
}

std::optional<HttpResponse> ParseResponse(std::string_view bytes, std::size_t& consumed,
                                          bool head_request, bool at_close) {
  const auto head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::nullopt;
  // Keeps the CRLF of the last header line, so each line in the loop below ends in one and find
  // always succeeds.
  std::string_view head = bytes.substr(0, head_end + 2);
  HttpResponse r;
  auto eol = head.find("\r\n");
  r.status_line = std::string(head.substr(0, eol));
  // "HTTP/1.1 " takes 9 characters and the code 3 more, hence the minimum of 12. In "HTTP/1.1 200
  // OK" atoi starts at offset 9 and stops at the space, giving 200.
  if (!r.status_line.starts_with("HTTP/1.") || r.status_line.size() < 12) return std::nullopt;
  r.status = std::atoi(r.status_line.c_str() + 9);
  head.remove_prefix(eol + 2);
  while (!head.empty()) {
    eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    r.headers.emplace_back(std::string(line.substr(0, colon)),
                           std::string(util::Trim(line.substr(colon + 1), " ")));
  }
  const std::size_t body_at = head_end + 4;
  const std::string_view rest = bytes.substr(body_at);
  // This must come before the length headers are looked at: the answer to a HEAD request may carry
  // the Content-Length of a body that is never sent, and waiting for it would not end.
  if (head_request || r.status / 100 == 1 || r.status == 204 || r.status == 304) {
    consumed = body_at;
    return r;
  }
  // Chunking is tried before Content-Length and so wins when both are present.
  if (const auto te = r.Header("Transfer-Encoding"); te && util::EqualsIgnoreCase(*te, "chunked")) {
    std::size_t used = 0;
    auto body = Unchunk(rest, used);
    if (!body) return std::nullopt;
    r.body = std::move(*body);
    r.chunked = true;
    consumed = body_at + used;
    return r;
  }
  if (const auto length = r.Header("Content-Length")) {
    const std::size_t size = std::strtoul(length->c_str(), nullptr, 10);
    if (rest.size() < size) return std::nullopt;
    r.body = std::string(rest.substr(0, size));
    consumed = body_at + size;
    return r;
  }
  // With no length given, only the close of the connection shows that the body is whole; all
  // remaining bytes then belong to it.
  if (!at_close) return std::nullopt;
  r.body = std::string(rest);
  consumed = bytes.size();
  return r;
}

std::string GetRequest(std::string_view target) {
  // HTTP/1.1 keeps the connection open by default and no header here asks for a close, so one
  // connection can serve several requests.
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

std::expected<HttpConnection, std::string> HttpConnection::Connect(std::uint16_t port,
                                                                   Family family) {
  const bool v6 = family == Family::kV6;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Failed("socket", errno));
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(Failed("connect", err));
  }
  // Sends small writes at once instead of holding them back until earlier data is acknowledged.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return HttpConnection(fd);
}

// The source is left with -1, so just one object closes the descriptor.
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
  // Makes a repeated Close, or the destructor after it, do nothing.
  fd_ = -1;
}

void HttpConnection::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

bool HttpConnection::Send(std::string_view bytes) { return util::SendAll(fd_, bytes).has_value(); }

bool HttpConnection::SendGet(std::string_view target) { return Send(GetRequest(target)); }

std::expected<std::size_t, std::string> HttpConnection::Fill(Clock::time_point deadline) {
  for (;;) {
    // Rounding up keeps the wait from ending early: 0.4 ms left becomes a poll of 1 ms, where
    // rounding down would give 0 and report a timeout.
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::unexpected("nothing more within the time limit");
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return std::unexpected(Failed("poll", errno));
    // A timeout or an interrupting signal goes back to the top, where the time left is worked out
    // afresh.
    if (ready <= 0) continue;
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ECONNRESET) return 0;  // a reset ends the stream too
    if (n < 0) return std::unexpected(Failed("recv", errno));
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
  }
}

std::expected<HttpResponse, std::string> HttpConnection::Receive(milliseconds timeout,
                                                                 bool head_request) {
  // Fixed once for the whole response, so a peer that sends a few bytes at a time cannot extend
  // the wait.
  const auto deadline = Clock::now() + timeout;
  bool at_close = false;
  for (;;) {
    std::size_t consumed = 0;
    // Parsing comes before reading because an earlier read may already have brought this response
    // in whole.
    if (auto r = ParseResponse(buffer_, consumed, head_request, at_close)) {
      buffer_.erase(0, consumed);
      return std::move(*r);
    }
    if (at_close) {
      return std::unexpected("connection closed after " + std::to_string(buffer_.size()) +
                             " bytes");
    }
    const auto n = Fill(deadline);
    if (!n) {
      return std::unexpected("no whole answer within " + std::to_string(timeout.count()) +
                             " ms: " + n.error());
    }
    // The end of the stream allows one more parse, which completes a body without a length; if
    // that fails too, the loop ends with an error.
    at_close = *n == 0;
  }
}

std::expected<HttpResponse, std::string> HttpConnection::Get(std::string_view target,
                                                             milliseconds timeout) {
  if (!SendGet(target)) return std::unexpected(Failed("send", errno));
  return Receive(timeout);
}

std::expected<std::string, std::string> HttpConnection::ReadToClose(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto n = Fill(deadline);
    if (!n) return std::unexpected(n.error());
    // Hands over the bytes and leaves the buffer empty. On an error above, they stay in buffer_.
    if (*n == 0) return std::exchange(buffer_, {});
  }
}

bool HttpConnection::ClosedByPeer(milliseconds timeout) {
  // Unread bytes settle the answer without waiting.
  if (!buffer_.empty()) return false;
  const auto n = Fill(Clock::now() + timeout);
  // A timeout or a failed read gives false, as does new data, which stays buffered for a later
  // Receive.
  return n && *n == 0;
}

}  // namespace speakd::testing
