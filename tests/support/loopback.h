// The tests' one HTTP/1.1 client on plain POSIX sockets for the loopback addresses, and a free
// port to listen on. Every wait takes a bound and gives up when it has passed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/fd.h"

namespace speakd::testing {

using std::chrono::milliseconds;

// What a test waits for at most when it does not say.
inline constexpr milliseconds kDefaultWait{10000};

// A socket listening on 127.0.0.1 at a port the system chose, for the tests' own peers.
struct Listener {
  util::UniqueFd fd;
  std::uint16_t port = 0;
};
// The error names the step that failed, with the system's reason.
[[nodiscard]] std::expected<Listener, std::string> ListenLoopback(int backlog = 16);

// A port on 127.0.0.1 that was free a moment ago: nothing listens on it.
std::uint16_t FreePort();

struct HttpResponse {
  int status = 0;
  std::string status_line;  // without CRLF
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // de-chunked
  bool chunked = false;
  // First value of a header, names compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
};

// Parses one response from the front of bytes; nullopt while it is incomplete. There is no body
// for 1xx, 204 and 304 and, when head_request, for the answer to a HEAD request; otherwise
// Content-Length or chunking delimits it, and a body with neither runs to the close (so it is
// complete only once at_close). consumed gets the length of the response.
std::optional<HttpResponse> ParseResponse(std::string_view bytes, std::size_t& consumed,
                                          bool head_request = false, bool at_close = false);

// "GET target HTTP/1.1" with a Host header.
std::string GetRequest(std::string_view target);

// One client connection to the loopback address on port.
class HttpConnection {
 public:
  enum class Family { kV4, kV6 };
  static std::expected<HttpConnection, std::string> Connect(std::uint16_t port,
                                                            Family family = Family::kV4);
  HttpConnection(HttpConnection&& other) noexcept;
  HttpConnection& operator=(HttpConnection&& other) noexcept;
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;
  ~HttpConnection();

  // Writes all bytes; false on failure.
  bool Send(std::string_view bytes);
  // Sends GetRequest(target); the connection stays open.
  bool SendGet(std::string_view target);
  // Waits up to timeout for one whole response.
  std::expected<HttpResponse, std::string> Receive(milliseconds timeout = kDefaultWait,
                                                   bool head_request = false);
  std::expected<HttpResponse, std::string> Get(std::string_view target,
                                               milliseconds timeout = kDefaultWait);
  // Everything the peer sends until it closes (or resets) the connection, after what Receive
  // left unread; an error when timeout passes first.
  std::expected<std::string, std::string> ReadToClose(milliseconds timeout = kDefaultWait);
  // Whether the peer ends the stream (or resets it) within timeout with nothing more to read.
  bool ClosedByPeer(milliseconds timeout = kDefaultWait);
  // Ends our side of the stream; reading goes on.
  void ShutdownWrite();
  void Close();
  int Fd() const { return fd_; }

 private:
  explicit HttpConnection(int fd) : fd_(fd) {}
  // Waits up to the deadline for more bytes: the count read, 0 at the end of the stream.
  std::expected<std::size_t, std::string> Fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;  // received, not yet consumed
};

}  // namespace speakd::testing
