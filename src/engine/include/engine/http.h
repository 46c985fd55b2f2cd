// The plain request and response records that pass between the HTTP server and the engine. No
// Boost here: the server converts its parser's messages into these and writes these back out.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace speakd::engine {

// Header fields in their order; names as sent (requests) or as set (responses).
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first field called name (compared without regard to ASCII case), or nullopt.
std::optional<std::string_view> FindHeader(const Headers& headers, std::string_view name);

// One request as the server read it. The body is not kept: the server reads and drops it.
struct Request {
  std::string method;     // as sent, case-sensitive ("GET", "HEAD", ...)
  std::string target;     // the request target as sent, e.g. "/?q=hello"
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  std::string peer;  // host part of the peer's address, e.g. "127.0.0.1" or "::1"

  // The target taken apart (see uri.h).
  std::string path;       // decoded
  std::string raw_path;   // undecoded
  std::string raw_query;  // after the first '?', undecoded; empty when none
};

// One answer. The server adds Date, Content-Length or Transfer-Encoding and Connection; it drops
// the body for HEAD requests and for statuses that allow none.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Called by the server once the answer has been written, or writing it has failed.
  std::function<void()> on_sent;
};

}  // namespace speakd::engine
