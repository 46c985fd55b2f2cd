// The HTTP exchanges of the speech client, on libcurl.
//
// One process-wide client carries every request: created on first use (safely, even when that first
// use comes from several threads at once), kept for the life of the process, and usable from any
// thread. It reuses connections, keeps a cookie store, verifies TLS peers and host names against
// the system's roots or Settings::CAFile, speaks HTTP/1.1 only, asks for gzip and unpacks it, takes
// its proxy from the environment (see proxy.h) and follows redirects by itself: after 301, 302 or
// 303 the next request is a GET without a body; a 307 or 308 answer is handed back as it is; the
// redirect after protocol::kMaxRedirects of them fails. Requests carry no headers but Host,
// Content-Type, Content-Length, User-Agent and Accept-Encoding.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "speechsdk/error.h"

namespace speechsdk::internal {

// Answer bodies are read whole into memory, after unpacking; a larger one is refused rather than
// exhausting a small board's memory. The longest synthesis is well under 1 MiB of audio.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{16} << 20;

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as received
  // The whole body, or why it could not be read whole after the headers had arrived.
  Result<std::string> body;

  // The first value of a header (names compared without regard to case), or null.
  const std::string* Header(std::string_view name) const;
};

// Decides on the status and headers of the answer Post hands back (Response::body not yet set)
// whether its body is read. A body left unread ends the exchange at the header block:
// Response::body holds an error saying so, and the connection is closed, since one with an unread
// body in it cannot carry another request.
using BodyWanted = std::function<bool(const Response&)>;

// POSTs body to url. Transport failures (name resolution, connection, time limit, TLS, too many
// redirects, an answer cut inside its header block, a failure of libcurl itself) fail with a text
// of the form `Post "URL": cause`; any HTTP status is an answer. Without wanted every answer's body
// is read. With limit, the whole exchange has the shorter of it and Settings::ExchangeTimeout.
[[nodiscard]] Result<Response> Post(const std::string& url, std::string_view content_type,
                                    std::string_view body, const BodyWanted& wanted = {},
                                    std::optional<std::chrono::milliseconds> limit = std::nullopt);

// A seam for the fuzz targets, which feed answers to Post without a network. While a seam is set,
// every exchange connects to the listening AF_UNIX socket with the abstract name socket_name
// (without its leading NUL) whatever its address says, so no name is resolved, and calls
// connected() once the connection is up, before the request is sent: the listener's side accepts
// it then and writes its answer. Such an exchange reuses no connection and shares no state with
// any other. Set or clear the seam only while no exchange runs; the library itself never does.
struct ConnectionSeam {
  std::string socket_name;
  std::function<void()> connected;
};
void SetConnectionSeam(std::optional<ConnectionSeam> seam);

struct URLParts {
  std::string scheme;  // lower case
  std::string host;
  int port = 0;  // the scheme's default when none is given
  bool has_userinfo = false;
  bool has_query = false;
  bool has_fragment = false;
};

// Splits an absolute URL; nullopt when it does not parse as one.
[[nodiscard]] std::optional<URLParts> SplitURL(const std::string& url);

// base with any trailing "/" removed, followed by path.
std::string Endpoint(std::string_view base, std::string_view path);

}  // namespace speechsdk::internal
