// The HTTPS (or plain HTTP) server under the stand-ins of the cloud speech service: the tests'
// scriptable fake and the local stand-in program. It listens on a loopback address only, serves
// each connection on a thread of its own, reads one request at a time (HTTP/1.0 and 1.1,
// keep-alive, "Expect: 100-continue"), hands it to the handler and writes the handler's answer.
//
// The server answers on its own, and then closes the connection, when a request cannot be read:
// 400 for a malformed request, 413 for a body over the limit, 431 for a header block over 64 KiB.
// A handler that throws gets 500 text/plain naming the exception. Handlers run without any lock of
// the server held, so they may block (their own delays included); they are called concurrently for
// different connections.
//
// Stop() (or the destructor) closes every connection, kept-alive ones too, wakes answers waiting
// out their delay and joins all threads. Every member function is safe to call from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace speakd::cloudsim {

struct Request {
  std::string method{};
  std::string target{};  // path and query as sent
  // Every header line in the order received, names with the letter case the client sent.
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  std::size_t connection = 0;  // 1 for the first accepted connection, 2 for the next, ...

  // First value of a header, names compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
};

// Every member has an initializer, so designated initializers may leave any of them out.
struct Answer {
  int status = 200;
  std::optional<std::string> content_type{};  // nullopt: no Content-Type header at all
  std::string body{};
  bool gzip = false;                                           // send the body gzip-compressed
  std::vector<std::string> set_cookies{};                      // one Set-Cookie header each
  std::vector<std::pair<std::string, std::string>> headers{};  // extra headers, e.g. Location
  // Announce the whole length but send only this many body bytes, then close the connection.
  std::optional<std::size_t> cut_after{};
  // Wait before answering; cut short when the server stops.
  std::chrono::milliseconds delay{0};
  // Send the body at no more than this many bytes a second (0: as fast as the connection takes
  // it), as a slow link does: in pieces of a hundredth of a second each, the waits between them
  // cut short when the server stops. The header goes out at once.
  std::uint64_t bytes_per_second = 0;
};

using Handler = std::function<Answer(const Request&)>;

// The first value of a header in a list like Request::headers, names compared without regard to
// case.
std::optional<std::string> HeaderValue(
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name);

// The server's certificate chain (leaf first) and its private key, both PEM.
struct Identity {
  std::string cert_chain_pem;
  std::string key_pem;
};

struct ServerOptions {
  std::string address = "127.0.0.1";  // numeric; refused unless it is a loopback address
  std::uint16_t port = 0;             // 0 picks a free port
  std::optional<Identity> tls{};      // nullopt: plain HTTP
  std::uint64_t body_limit = 64 * 1024 * 1024;
};

class Server {
 public:
  // Listens and starts accepting at once. The error says why it could not: the address is not a
  // numeric loopback address, the identity does not load, or listening fails.
  [[nodiscard]] static std::expected<Server, std::string> Start(ServerOptions options,
                                                                Handler handler);
  ~Server();
  // A moved-from server may only be destroyed or assigned to; assigning stops the one replaced.
  Server(Server&& other) noexcept;
  Server& operator=(Server&& other) noexcept;

  std::uint16_t Port() const;
  // Connections accepted so far: every accepted socket counts, also one whose TLS handshake then
  // fails.
  std::size_t Connections() const;
  // Closes everything and joins all threads; later calls do nothing.
  void Stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether text is a numeric IPv4 address in 127.0.0.0/8 or the IPv6 address ::1.
bool IsLoopbackAddress(std::string_view text);

// The path of a request target: the query dropped, and the scheme and authority too when a client
// talking to a proxy sent the absolute form ("http://host/path" gives "/path").
std::string_view PathOf(std::string_view target);

}  // namespace speakd::cloudsim
