// A blocking accept loop on one thread, and one thread per connection that reads a request, hands
// it to the handler and writes the answer, until the client goes away or the server stops. This is
// the only file of the stand-ins that includes Boost.Asio and Beast.
#include "cloudsim/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <exception>
#include <expected>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "util/ascii.h"
#include "util/listen.h"
#include "util/system_error.h"

namespace speakd::cloudsim {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Keeps a huge scripted delay from overflowing the clock arithmetic of the wait.
constexpr std::chrono::minutes kLongestDelay{10};

// Asio opens sockets without close-on-exec; a child process started by a handler (or by a test
// that runs this server in its own process) must not inherit them.
void CloseOnExec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// The gzip form of data; the error names the zlib step that failed (memory, in practice).
std::expected<std::string, std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // 15 window bits plus 16 asks zlib for the gzip wrapper instead of the zlib one.
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected("deflateInit2 failed");
  }
  const std::unique_ptr<z_stream, int (*)(z_stream*)> owner(&zs, &deflateEnd);
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) return std::unexpected("deflate failed");
  out.resize(zs.total_out);
  return out;
}

Answer TextAnswer(int status, std::string body) {
  return Answer{.status = status, .content_type = "text/plain", .body = std::move(body)};
}

// The answer to a request that could not be read, or nullopt when the client just went away.
std::optional<Answer> ReadFailure(const beast::error_code& ec) {
  if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec.category() != beast::http::make_error_code(http::error::bad_method).category()) {
    return std::nullopt;
  }
  if (ec == http::error::body_limit) return TextAnswer(413, "request body too large\n");
  if (ec == http::error::header_limit) return TextAnswer(431, "request header too large\n");
  return TextAnswer(400, "bad request: " + ec.message() + "\n");
}

}  // namespace

std::optional<std::string> HeaderValue(
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (util::EqualsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> Request::Header(std::string_view name) const {
  return HeaderValue(headers, name);
}

bool IsLoopbackAddress(std::string_view text) {
  const std::string s(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  return ::inet_pton(AF_INET6, s.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string_view PathOf(std::string_view target) {
  if (!target.starts_with('/')) {
    if (const auto scheme = target.find("://"); scheme != std::string_view::npos) {
      const auto path = target.find('/', scheme + 3);
      target = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
    }
  }
  return target.substr(0, target.find('?'));
}

struct Server::Impl {
  // One accepted connection. `fd` may be shut down by Stop() only while `done` is false: the
  // session sets `done` under sessions_mu before it closes the socket, so the number can never
  // belong to a newer socket when Stop() uses it.
  struct Session {
    int fd = -1;
    bool done = false;
    std::thread thread;
  };

  Impl(ServerOptions opts, Handler h);

  // Opens the listening socket and starts the accept thread.
  std::expected<void, std::string> Listen();
  void AcceptLoop();
  void RunSession(Session* session, tcp::socket socket, std::size_t connection);
  template <class Stream>
  void Serve(Stream& stream, std::size_t connection);
  template <class Stream>
  bool Send(Stream& stream, const Answer& answer, unsigned version, bool keep_alive);
  Answer Call(const Request& request);
  bool WaitUnlessStopped(std::chrono::milliseconds delay);
  bool WaitUntilUnlessStopped(std::chrono::steady_clock::time_point due);
  template <class Stream>
  bool SendBody(Stream& stream, std::string_view body, std::uint64_t bytes_per_second);
  void EndSession(Session* session, tcp::socket& socket);
  void Stop();

  const ServerOptions options;
  const Handler handler;
  net::io_context io;  // never run: every socket operation here is a blocking one
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread accept_thread;

  mutable std::mutex count_mu;  // guards connections
  std::size_t connections = 0;

  std::mutex sessions_mu;  // guards sessions and stopping
  std::condition_variable stopped;
  bool stopping = false;
  std::list<Session> sessions;  // a list, so that a session's address stays put
};

Server::Impl::Impl(ServerOptions opts, Handler h)
    : options(std::move(opts)), handler(std::move(h)) {}

std::expected<void, std::string> Server::Impl::Listen() {
  if (!IsLoopbackAddress(options.address)) {
    return std::unexpected("refusing to listen on " + options.address + ": not a loopback address");
  }
  const auto failed = [this](std::string_view step, const beast::error_code& ec) {
    return std::unexpected(
        util::ListenError(util::JoinHostPort(options.address, options.port),
                          std::string(step) + ": " + util::LowerFirst(ec.message())));
  };
  beast::error_code ec;
  if (options.tls) {
    try {
      tls.emplace(ssl::context::tls_server);
    } catch (const boost::system::system_error& e) {
      return failed("TLS context", e.code());
    }
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                     ec);
    if (!ec) tls->use_certificate_chain(net::buffer(options.tls->cert_chain_pem), ec);
    if (ec) return failed("certificate chain", ec);
    tls->use_private_key(net::buffer(options.tls->key_pem), ssl::context::pem, ec);
    if (ec) return failed("private key", ec);
  }
  const tcp::endpoint endpoint(net::ip::make_address(options.address, ec), options.port);
  if (ec) return failed("address", ec);
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return failed("socket", ec);
  CloseOnExec(acceptor.native_handle());
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (ec) return failed("bind", ec);
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen", ec);
  port = acceptor.local_endpoint(ec).port();
  if (ec) return failed("local address", ec);
  accept_thread = std::thread([this] { AcceptLoop(); });
  return {};
}

void Server::Impl::Stop() {
  {
    const std::lock_guard lock(sessions_mu);
    if (stopping) return;
    stopping = true;
  }
  stopped.notify_all();
  // On Linux, shutting a listening socket down wakes a thread blocked in accept().
  ::shutdown(acceptor.native_handle(), SHUT_RDWR);
  if (accept_thread.joinable()) accept_thread.join();

  // Shutting each open connection down wakes its thread from a blocking read or write, also when
  // a client keeps an idle connection open.
  std::list<Session> all;
  {
    const std::lock_guard lock(sessions_mu);
    for (const Session& session : sessions) {
      if (!session.done) ::shutdown(session.fd, SHUT_RDWR);
    }
    all.splice(all.end(), sessions);
  }
  for (Session& session : all) session.thread.join();
}

void Server::Impl::AcceptLoop() {
  for (;;) {
    tcp::socket socket(io);
    beast::error_code ec;
    acceptor.accept(socket, ec);

    std::list<Session> finished;
    std::unique_lock lock(sessions_mu);
    if (stopping) return;
    if (ec) {
      // A connection that went away before it was accepted, or a shortage of descriptors.
      stopped.wait_for(lock, std::chrono::milliseconds(10), [this] { return stopping; });
      continue;
    }
    CloseOnExec(socket.native_handle());
    std::size_t connection = 0;
    {
      const std::lock_guard count_lock(count_mu);
      connection = ++connections;
    }
    Session& session = sessions.emplace_back();
    session.fd = socket.native_handle();
    session.thread = std::thread(&Impl::RunSession, this, &session, std::move(socket), connection);

    // Collect the threads of connections that have ended, so that their number stays small.
    for (auto it = sessions.begin(); it != sessions.end();) {
      const auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), sessions, it);
      it = next;
    }
    lock.unlock();
    for (Session& done : finished) done.thread.join();
  }
}

// Beast throws for answers it cannot frame (a body on a 204, a status above 999); such an answer
// ends its connection, not the program.
void Server::Impl::RunSession(Session* session, tcp::socket socket, std::size_t connection) {
  if (!tls) {
    try {
      Serve(socket, connection);
    } catch (const std::exception&) {
    }
    EndSession(session, socket);
    return;
  }
  beast::ssl_stream<tcp::socket> stream(std::move(socket), *tls);
  try {
    beast::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    if (!ec) Serve(stream, connection);
  } catch (const std::exception&) {
  }
  // No TLS close_notify: waiting for the client's reply to it could block, and the answers are
  // framed by Content-Length, so a client loses nothing.
  EndSession(session, stream.next_layer());
}

void Server::Impl::EndSession(Session* session, tcp::socket& socket) {
  {
    const std::lock_guard lock(sessions_mu);
    session->done = true;
  }
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

template <class Stream>
void Server::Impl::Serve(Stream& stream, std::size_t connection) {
  beast::flat_buffer buffer;
  for (;;) {
    // Read the header first, so that a client waiting for "100 Continue" gets it.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(options.body_limit);
    beast::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (!ec) {
      if (util::EqualsIgnoreCase(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
        http::write(stream, go_on, ec);
        if (ec) return;
      }
      http::read(stream, buffer, parser, ec);
    }
    if (ec) {
      if (const auto failure = ReadFailure(ec)) Send(stream, *failure, 11, false);
      return;
    }
    const unsigned version = parser.get().version();
    http::request<http::string_body> message = parser.release();

    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = std::move(message.body());
    request.connection = connection;

    const Answer answer = Call(request);
    if (!WaitUnlessStopped(answer.delay)) return;
    if (!Send(stream, answer, version, message.keep_alive())) return;
  }
}

Answer Server::Impl::Call(const Request& request) {
  try {
    return handler(request);
  } catch (const boost::system::system_error& e) {
    // Its what() carries the source location of the throw; the message is what matters.
    return TextAnswer(500, "handler failed: " + util::LowerFirst(e.code().message()));
  } catch (const std::exception& e) {
    return TextAnswer(500, std::string("handler failed: ") + e.what());
  }
}

bool Server::Impl::WaitUnlessStopped(std::chrono::milliseconds delay) {
  std::unique_lock lock(sessions_mu);
  if (delay.count() > 0) {
    stopped.wait_for(lock, std::min<std::chrono::milliseconds>(delay, kLongestDelay),
                     [this] { return stopping; });
  }
  return !stopping;
}

bool Server::Impl::WaitUntilUnlessStopped(std::chrono::steady_clock::time_point due) {
  std::unique_lock lock(sessions_mu);
  stopped.wait_until(lock, due, [this] { return stopping; });
  return !stopping;
}

// Writes body bytes after a header already sent; at a bounded rate, each piece leaves once the
// time its bytes take at that rate has passed since the first, so the last byte goes out
// body.size() / bytes_per_second after the header. False when the connection failed or the server
// is stopping.
template <class Stream>
bool Server::Impl::SendBody(Stream& stream, std::string_view body, std::uint64_t bytes_per_second) {
  beast::error_code ec;
  if (bytes_per_second == 0) {
    net::write(stream, net::buffer(body.data(), body.size()), ec);
    return !ec;
  }
  const std::size_t piece =
      static_cast<std::size_t>(std::max<std::uint64_t>(1, bytes_per_second / 100));
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t sent = 0; sent < body.size();) {
    const std::size_t n = std::min(piece, body.size() - sent);
    const std::chrono::duration<double> at(static_cast<double>(sent + n) /
                                           static_cast<double>(bytes_per_second));
    if (!WaitUntilUnlessStopped(
            start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(at))) {
      return false;
    }
    net::write(stream, net::buffer(body.data() + sent, n), ec);
    if (ec) return false;
    sent += n;
  }
  return true;
}

// Writes one answer; false when the connection is to be closed afterwards.
template <class Stream>
bool Server::Impl::Send(Stream& stream, const Answer& answer, unsigned version, bool keep_alive) {
  http::response<http::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(answer.status));
  // Beast adds no header of its own besides the framing ones set below.
  if (answer.content_type) res.set(http::field::content_type, *answer.content_type);
  for (const std::string& cookie : answer.set_cookies) res.insert(http::field::set_cookie, cookie);
  for (const auto& [name, value] : answer.headers) res.insert(name, value);
  if (answer.gzip) {
    auto packed = Gzip(answer.body);
    if (!packed) return Send(stream, TextAnswer(500, packed.error()), version, false);
    res.set(http::field::content_encoding, "gzip");
    res.body() = std::move(*packed);
  } else {
    res.body() = answer.body;
  }
  res.keep_alive(keep_alive);
  res.prepare_payload();

  beast::error_code ec;
  if (answer.cut_after || answer.bytes_per_second > 0) {
    // The header announces the whole body; the body follows by hand: paced, or only part of it
    // before the close.
    http::response_serializer<http::string_body> serializer{res};
    http::write_header(stream, serializer, ec);
    if (ec) return false;
    const std::string_view body = res.body();
    const bool whole = SendBody(
        stream, body.substr(0, std::min(answer.cut_after.value_or(body.size()), body.size())),
        answer.bytes_per_second);
    return whole && !answer.cut_after && keep_alive;
  }
  http::write(stream, res, ec);
  return !ec && keep_alive;
}

std::expected<Server, std::string> Server::Start(ServerOptions options, Handler handler) {
  auto impl = std::make_unique<Impl>(std::move(options), std::move(handler));
  if (auto listening = impl->Listen(); !listening) return std::unexpected(listening.error());
  return Server(std::move(impl));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::Server(Server&& other) noexcept = default;

Server& Server::operator=(Server&& other) noexcept {
  if (this != &other) {
    if (impl_) impl_->Stop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Server::~Server() {
  if (impl_) impl_->Stop();
}

std::uint16_t Server::Port() const { return impl_->port; }

std::size_t Server::Connections() const {
  const std::lock_guard lock(impl_->count_mu);
  return impl_->connections;
}

void Server::Stop() { impl_->Stop(); }

}  // namespace speakd::cloudsim
