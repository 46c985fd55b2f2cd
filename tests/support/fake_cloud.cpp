// The fake cloud's server: a blocking accept loop on one thread, and one thread per connection
// that reads a request, records it, runs its script and writes the answer, until the client
// goes away or the server stops. This is the only file that includes Boost.Asio and Beast.
#include "support/fake_cloud.h"

#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/test_cert.h"

namespace speakd::testing {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

// Generous enough for a recognition request carrying ten megabytes of audio in Base64.
constexpr std::uint64_t kBodyLimit = 64 * 1024 * 1024;
// Keeps a huge scripted delay from overflowing the clock arithmetic of the wait.
constexpr std::chrono::minutes kLongestDelay{10};

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return Lower(x) == Lower(y); });
}

// The path of a request target: the query dropped, and the scheme and authority too when a
// client talking to a proxy sent the absolute form.
std::string_view PathOf(std::string_view target) {
  if (!target.starts_with('/')) {
    if (const auto scheme = target.find("://"); scheme != std::string_view::npos) {
      const auto path = target.find('/', scheme + 3);
      target = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
    }
  }
  return target.substr(0, target.find('?'));
}

std::string Gzip(std::string_view data) {
  z_stream zs{};
  // 15 window bits plus 16 asks zlib for the gzip wrapper instead of the zlib one.
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  const std::unique_ptr<z_stream, int (*)(z_stream*)> owner(&zs, &deflateEnd);
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(zs.total_out);
  return out;
}

FakeAnswer TextAnswer(int status, std::string body) {
  return FakeAnswer{.status = status, .content_type = "text/plain", .body = std::move(body)};
}

FakeAnswer TokenAnswer(const FakeRequest&) {
  return FakeAnswer{.content_type = "application/json",
                    .body = R"({"access_token":"fake-token","expires_in":2592000,)"
                            R"("scope":"audio_tts_post"})"};
}

FakeAnswer AudioAnswer(const FakeRequest&) {
  return FakeAnswer{.content_type = "audio/mp3", .body = std::string(FakeCloud::kFakeMp3)};
}

FakeAnswer RecognitionAnswer(const FakeRequest&) {
  return FakeAnswer{.content_type = "application/json",
                    .body = std::string(FakeCloud::kFakeRecognition)};
}

// Writes the CA certificate to a fresh file under $TMPDIR (or /tmp) and returns its path.
std::string WriteTempFile(std::string_view contents) {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/speakd-fake-ca-XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  bool ok = true;
  while (ok && !contents.empty()) {
    const auto n = ::write(fd, contents.data(), contents.size());
    ok = n > 0;
    if (ok) contents.remove_prefix(static_cast<std::size_t>(n));
  }
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(path.c_str());
    throw std::runtime_error("cannot write " + path);
  }
  return path;
}

}  // namespace

std::optional<std::string> FakeRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) return value;
  }
  return std::nullopt;
}

struct FakeCloud::Impl {
  // One accepted connection. `fd` may be shut down by Stop() only while `done` is false: the
  // session sets `done` under sessions_mu before it closes the socket, so the number can never
  // belong to a newer socket when Stop() uses it.
  struct Session {
    int fd = -1;
    bool done = false;
    std::thread thread;
  };

  explicit Impl(Options opts);
  ~Impl();

  void AcceptLoop();
  void RunSession(Session* session, tcp::socket socket, std::size_t connection);
  template <class Stream>
  void Serve(Stream& stream, std::size_t connection);
  template <class Stream>
  bool Send(Stream& stream, const FakeAnswer& answer, unsigned version, bool keep_alive);
  FakeAnswer Answer(FakeRequest request);
  bool WaitUnlessStopped(std::chrono::milliseconds delay);
  void EndSession(Session* session, tcp::socket& socket);
  void Stop();

  const Options options;
  std::string ca_file;  // removed by the destructor
  net::io_context io;   // never run: every socket operation here is a blocking one
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{io};
  int port = 0;
  std::thread accept_thread;

  mutable std::mutex mu;  // guards scripts, requests and connections
  std::map<std::string, FakeScript, std::less<>> scripts;
  std::vector<FakeRequest> requests;
  std::size_t connections = 0;

  std::mutex sessions_mu;  // guards sessions and stopping
  std::condition_variable stopped;
  bool stopping = false;
  std::list<Session> sessions;  // a list, so that a session's address stays put
};

FakeCloud::Impl::Impl(Options opts) : options(opts) {
  scripts["/oauth/2.0/token"] = &TokenAnswer;
  scripts["/text2audio"] = &AudioAnswer;
  scripts["/server_api"] = &RecognitionAnswer;
  if (options.tls) {
    const TestCertificate cert = MakeCertificate();
    tls.emplace(ssl::context::tls_server);
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    tls->use_certificate_chain(net::buffer(cert.cert_pem));
    tls->use_private_key(net::buffer(cert.key_pem), ssl::context::pem);
    ca_file = WriteTempFile(cert.ca_pem);
  }
  try {
    const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    acceptor.listen(net::socket_base::max_listen_connections);
    port = acceptor.local_endpoint().port();
    accept_thread = std::thread([this] { AcceptLoop(); });
  } catch (...) {
    if (!ca_file.empty()) ::unlink(ca_file.c_str());
    throw;
  }
}

FakeCloud::Impl::~Impl() {
  Stop();
  if (!ca_file.empty()) ::unlink(ca_file.c_str());
}

void FakeCloud::Impl::Stop() {
  {
    const std::lock_guard lock(sessions_mu);
    if (stopping) return;
    stopping = true;
  }
  stopped.notify_all();
  // On Linux, shutting a listening socket down wakes a thread blocked in accept().
  ::shutdown(acceptor.native_handle(), SHUT_RDWR);
  if (accept_thread.joinable()) accept_thread.join();

  // Shutting each open connection down wakes its thread from a blocking read or write, also
  // when a client keeps an idle connection open.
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

void FakeCloud::Impl::AcceptLoop() {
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
    std::size_t connection = 0;
    {
      const std::lock_guard count_lock(mu);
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

// Beast throws for answers it cannot frame (a body on a 204, a status above 999); such an
// answer ends its connection, not the test program.
void FakeCloud::Impl::RunSession(Session* session, tcp::socket socket, std::size_t connection) {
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

void FakeCloud::Impl::EndSession(Session* session, tcp::socket& socket) {
  {
    const std::lock_guard lock(sessions_mu);
    session->done = true;
  }
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

template <class Stream>
void FakeCloud::Impl::Serve(Stream& stream, std::size_t connection) {
  beast::flat_buffer buffer;
  for (;;) {
    // Read the header first, so that a client waiting for "100 Continue" gets it.
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(kBodyLimit);
    beast::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec) return;
    const unsigned version = parser.get().version();
    if (SameName(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> go_on{http::status::continue_, version};
      http::write(stream, go_on, ec);
      if (ec) return;
    }
    http::read(stream, buffer, parser, ec);
    if (ec) return;
    http::request<http::string_body> message = parser.release();

    FakeRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = std::move(message.body());
    request.connection = connection;

    const FakeAnswer answer = Answer(std::move(request));
    if (!WaitUnlessStopped(answer.delay)) return;
    if (!Send(stream, answer, version, message.keep_alive())) return;
  }
}

FakeAnswer FakeCloud::Impl::Answer(FakeRequest request) {
  FakeScript script;
  {
    const std::lock_guard lock(mu);
    const auto it = scripts.find(PathOf(request.target));
    if (it != scripts.end()) script = it->second;
    requests.push_back(request);
  }
  if (!script) return TextAnswer(404, "no script for " + std::string(PathOf(request.target)));
  try {
    return script(request);
  } catch (const std::exception& e) {
    return TextAnswer(500, std::string("script failed: ") + e.what());
  }
}

bool FakeCloud::Impl::WaitUnlessStopped(std::chrono::milliseconds delay) {
  std::unique_lock lock(sessions_mu);
  if (delay.count() > 0) {
    stopped.wait_for(lock, std::min<std::chrono::milliseconds>(delay, kLongestDelay),
                     [this] { return stopping; });
  }
  return !stopping;
}

// Writes one answer; false when the connection is to be closed afterwards.
template <class Stream>
bool FakeCloud::Impl::Send(Stream& stream, const FakeAnswer& answer, unsigned version,
                           bool keep_alive) {
  http::response<http::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(answer.status));
  // Beast adds no header of its own besides the framing ones set below.
  if (answer.content_type) res.set(http::field::content_type, *answer.content_type);
  for (const std::string& cookie : answer.set_cookies) res.insert(http::field::set_cookie, cookie);
  for (const auto& [name, value] : answer.headers) res.insert(name, value);
  if (answer.gzip) {
    res.set(http::field::content_encoding, "gzip");
    res.body() = Gzip(answer.body);
  } else {
    res.body() = answer.body;
  }
  res.keep_alive(keep_alive);
  res.prepare_payload();

  beast::error_code ec;
  if (answer.cut_after) {
    // The header announces the whole body; then only part of it follows before the close.
    http::response_serializer<http::string_body> serializer{res};
    http::write_header(stream, serializer, ec);
    const std::size_t sent = std::min(*answer.cut_after, res.body().size());
    if (!ec && sent > 0) net::write(stream, net::buffer(res.body().data(), sent), ec);
    return false;
  }
  http::write(stream, res, ec);
  return !ec && keep_alive;
}

FakeCloud::FakeCloud() : FakeCloud(Options{}) {}

FakeCloud::FakeCloud(Options options) : impl_(std::make_unique<Impl>(options)) {}

FakeCloud::~FakeCloud() = default;

std::string FakeCloud::BaseURL() const {
  return std::string(impl_->options.tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->port);
}

int FakeCloud::Port() const { return impl_->port; }

std::string FakeCloud::CAFile() const { return impl_->ca_file; }

void FakeCloud::On(const std::string& path, FakeScript script) {
  const std::lock_guard lock(impl_->mu);
  impl_->scripts[path] = std::move(script);
}

std::vector<FakeRequest> FakeCloud::Requests() const {
  const std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<FakeRequest> FakeCloud::RequestsTo(const std::string& path) const {
  const std::lock_guard lock(impl_->mu);
  std::vector<FakeRequest> out;
  for (const FakeRequest& request : impl_->requests) {
    if (PathOf(request.target) == path) out.push_back(request);
  }
  return out;
}

std::size_t FakeCloud::Connections() const {
  const std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

void FakeCloud::Clear() {
  const std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view body) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  const auto decode = [&](std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
        out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!body.empty()) {
    const auto amp = body.find('&');
    const std::string_view piece = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    pairs.emplace_back(decode(piece.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : decode(piece.substr(eq + 1)));
  }
  return pairs;
}

}  // namespace speakd::testing
