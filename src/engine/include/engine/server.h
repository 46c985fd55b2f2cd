// A synchronous HTTP/1.0 and HTTP/1.1 server on TCP, one thread per accepted connection. It reads
// a request, hands it to the serve function, writes the answer and goes on with the next request
// while the connection persists: an HTTP/1.1 connection unless the request asks to close, an
// HTTP/1.0 one only when it asks for keep-alive. Nothing is timed: a connection may idle forever.
//
// Before the serve function is called the server answers on its own, and closes the connection:
// 431 when the request line and headers exceed kMaxHeaderBytes, 400 "400 Bad Request" (with ": "
// and the reason when there is one) for a malformed request, an HTTP/1.1 request without Host
// included. Request bodies are read and dropped. Every answer carries a Date header; a body of at
// most kMaxUnchunkedBody bytes goes out with Content-Length, a longer one chunked (HTTP/1.0: up to
// the close).
//
// Two bounds hold for all connections together (Limits): at most max_connections are open, a
// connection beyond that is closed as soon as it is accepted; and the request heads still being
// read hold at most head_budget bytes of buffer, a head that would need more is answered 431 like
// one over kMaxHeaderBytes. Neither is a time limit: a slow caller within them is served.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/http.h"
#include "engine/stop_request.h"

namespace speakd::engine {

inline constexpr std::size_t kMaxHeaderBytes = (1u << 20) + 4096;
inline constexpr std::size_t kMaxUnchunkedBody = 2048;
inline constexpr std::size_t kDefaultMaxConnections = 2048;
inline constexpr std::size_t kDefaultHeadBudget = std::size_t{64} << 20;  // 64 MiB

struct Limits {
  std::size_t max_connections = kDefaultMaxConnections;  // at least 1
  // The buffers of the request heads not yet read whole, in bytes. A head up to kMaxHeaderBytes
  // may take twice that in buffer, so a budget below 2 MiB refuses some heads that fit the limit.
  std::size_t head_budget = kDefaultHeadBudget;
};

// Answers one request. Called on the connection's thread, so concurrently for different
// connections.
using ServeFunc = std::function<Response(const Request&)>;

// Writes a line to standard error: a failure that escaped a connection (that connection is
// closed), or a thread that could not start.
using ErrorWriter = std::function<void(std::string_view)>;

// Writes one error record, given its message (no newline): temporary accept failures, and the
// connection cap being reached.
using RecordWriter = std::function<void(std::string_view message)>;

class Server {
 public:
  // Without a record writer, records go to err as lines of their own.
  Server(ServeFunc serve, ErrorWriter err, RecordWriter record = {}, Limits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on addr, "host:port": an empty host means all interfaces (one dual-stack
  // socket for IPv4 and IPv6), a host name is resolved and its first address used, port 0 picks a
  // free port. The error reads "listen tcp <addr>: <reason>".
  [[nodiscard]] std::expected<void, std::string> Listen(std::string_view addr);
  // The port listened on, 0 before Listen succeeded.
  std::uint16_t Port() const;

  // Accepts connections until a permanent accept failure, and returns only then, with its error
  // ("accept tcp <local address>: <reason>"). Temporary failures are recorded and retried after
  // 5 ms, doubling up to 1 s. When the cap of open connections is reached, one record says so and
  // the connections accepted until one has ended are closed at once. Connection threads are
  // detached and use this server: it must outlive them (live until the process ends).
  // A stop requested on stop (from any thread, before the call too) shuts the listening socket
  // down, so that new connections are refused, and Serve returns success; connections already
  // accepted are served on. Without one, Serve runs until it fails.
  [[nodiscard]] std::expected<void, std::string> Serve(StopRequest* stop = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace speakd::engine
