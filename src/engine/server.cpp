// The only translation unit that compiles Asio and Beast: listening, the accept loop, and one
// plain read-handle-write loop per connection thread.
#include "engine/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <new>
#include <thread>

#include "engine/console.h"
#include "util/ascii.h"
#include "util/listen.h"
#include "util/memory.h"
#include "util/port.h"
#include "util/system_error.h"
#include "wire.h"

namespace speakd::engine {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Connection threads get a small stack so that a thousand of them fit even in a 32-bit address
// space; only the pages a thread touches count against memory. Sanitizers need more room.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kStackSize = 1024 * 1024;
#else
constexpr std::size_t kStackSize = 256 * 1024;
#endif

// How long a connection closed after an error keeps reading what the client still sends, so that
// the close does not reset the connection before the client has read the error answer.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

// A connection's read buffer above this size is given back once it is no longer needed; the
// buffer of ordinary requests stays for the next one.
constexpr std::size_t kSmallBuffer = 65536;

// A system error's text as the error lines show it: "address already in use".
std::string Reason(const error_code& ec) { return util::LowerFirst(ec.message()); }

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string HttpDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// Errors of accept(2) that say nothing about the listening socket itself: running out of
// descriptors or memory, and (on Linux) network errors of the connection being accepted.
bool IsTemporary(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
    case ECONNRESET:
      return true;
    default:
      return false;
  }
}

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[v6-host]:port" and ":port".
std::expected<HostPort, std::string> SplitHostPort(std::string_view addr) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected("address " + std::string(addr) + ": missing port in address");
  }
  std::string_view host = addr.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) {
      return std::unexpected("address " + std::string(addr) + ": missing ']' in address");
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::unexpected("address " + std::string(addr) + ": too many colons in address");
  }
  return HostPort{std::string(host), std::string(addr.substr(colon + 1))};
}

// A port in decimal; the empty text is port 0.
std::expected<std::uint16_t, std::string> ParsePort(std::string_view s) {
  if (s.empty()) return 0;
  const auto port = util::ParsePort(s);
  if (!port) return std::unexpected("address " + std::string(s) + ": invalid port");
  return *port;
}

void SetConnectionOptions(tcp::socket& s) {
  error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  s.set_option(asio::socket_base::keep_alive(true), ec);
  const int period = 15;  // seconds of idleness before the first probe, and between probes
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

std::string PeerHost(const tcp::socket& s) {
  error_code ec;
  const auto ep = s.remote_endpoint(ec);
  if (ec) return {};
  const auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

// Ends the sending side, reads and drops whatever the client still sends for a short while, then
// closes.
void LingerClose(tcp::socket& s) {
  error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  const auto deadline = std::chrono::steady_clock::now() + kLingerTime;
  char scratch[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    if (::recv(s.native_handle(), scratch, sizeof scratch, 0) <= 0) break;
  }
  s.close(ec);
}

// The answer of the server itself to a request it could not read; the connection is closed after.
void WriteErrorAndClose(tcp::socket& s, http::status status, std::string_view text) {
  http::response<http::string_body> m{status, 11};
  m.set(http::field::content_type, "text/plain; charset=utf-8");
  m.set(http::field::date, HttpDate(std::chrono::system_clock::now()));
  m.keep_alive(false);
  m.body() = text;
  m.prepare_payload();
  error_code ec;
  http::write(s, m, ec);
  LingerClose(s);
}

// Writes one answer on a connection the request would keep open or not (keep_alive). Tells
// whether it stays open, which a body that only the close can end rules out.
std::expected<bool, error_code> WriteAnswer(tcp::socket& s, const Request& req, Response& res,
                                            bool keep_alive) {
  http::response<http::string_body> m;
  m.result(static_cast<unsigned>(res.status));
  m.version(req.version >= 11 ? 11 : 10);
  bool has_date = false;
  for (auto& [name, value] : res.headers) {
    // The framing fields are this function's to set.
    if (util::EqualsIgnoreCase(name, "Content-Length") ||
        util::EqualsIgnoreCase(name, "Transfer-Encoding") ||
        util::EqualsIgnoreCase(name, "Connection")) {
      continue;
    }
    has_date = has_date || util::EqualsIgnoreCase(name, "Date");
    m.insert(name, value);
  }
  if (!has_date) m.set(http::field::date, HttpDate(std::chrono::system_clock::now()));
  const int st = res.status;
  const bool body_allowed = !(st / 100 == 1 || st == 204 || st == 304);
  const bool head = req.method == "HEAD";
  if (body_allowed) {
    if (res.body.size() <= kMaxUnchunkedBody) {
      m.content_length(res.body.size());
    } else if (m.version() >= 11) {
      m.chunked(true);
    } else {
      keep_alive = false;  // an HTTP/1.0 body without a length ends with the connection
    }
    if (!head) m.body() = std::move(res.body);
  }
  m.keep_alive(keep_alive);
  http::response_serializer<http::string_body> sr{m};
  error_code ec;
  if (head || !body_allowed) {
    http::write_header(s, sr, ec);
  } else {
    http::write(s, sr, ec);
  }
  if (ec) return std::unexpected(ec);
  return keep_alive;
}

bool IsHttpError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category();
}

// Read buffers of this size or more come straight from the kernel (below: the few of an ordinary
// request, 512 bytes to 2 KiB).
constexpr std::size_t kMappedBuffer = 4096;

// Takes a read buffer of kMappedBuffer or more straight from the kernel and gives it straight
// back. Through malloc, a buffer freed on a connection thread stays in that thread's arena, whose
// free top malloc_trim leaves alone: a flood of large heads, spread over a hundred arenas, would
// keep most of its memory for good.
template <class T>
struct BufferAllocator {
  using value_type = T;
  BufferAllocator() = default;
  template <class U>
  explicit BufferAllocator(const BufferAllocator<U>&) {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kMappedBuffer) return static_cast<T*>(::operator new(bytes));
    void* const p =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kMappedBuffer) {
      ::operator delete(p);
    } else {
      ::munmap(p, bytes);
    }
  }
  friend bool operator==(const BufferAllocator&, const BufferAllocator&) { return true; }
};
using ReadBuffer = beast::basic_flat_buffer<BufferAllocator<char>>;

}  // namespace

// Named, not anonymous: Server::Impl holds the shared part.
namespace server_internal {

// The bytes that the buffers of unfinished request heads may hold, all connections together.
class HeadBudget {
 public:
  explicit HeadBudget(std::size_t total) : total_(total) {}

  // Takes n bytes, or nothing when fewer are left.
  bool Take(std::size_t n) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > total_ || used > total_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void Give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  const std::size_t total_;
  std::atomic<std::size_t> used_{0};
};

// What the accept loop and every connection thread share.
struct Shared {
  Shared(ServeFunc serve_function, ErrorWriter err_writer, RecordWriter record_writer,
         Limits bounds)
      : serve(std::move(serve_function)),
        err(std::move(err_writer)),
        record(std::move(record_writer)),
        limits(bounds),
        head_budget(bounds.head_budget) {}

  const ServeFunc serve;
  const ErrorWriter err;
  const RecordWriter record;
  const Limits limits;
  HeadBudget head_budget;
  std::atomic<std::size_t> open{0};  // connections with a thread of their own
};

}  // namespace server_internal

namespace {

using server_internal::HeadBudget;
using server_internal::Shared;

// The socket as the reading of one request head sees it. Before each read the buffer has grown
// for it; that growth is taken from the head budget first, and when the budget cannot give it the
// read fails (refused() tells) instead of letting one more head hold memory. What was taken is
// given back when the head has been read, or its reading failed.
class BudgetedStream {
 public:
  BudgetedStream(tcp::socket& socket, const ReadBuffer& buffer, HeadBudget& budget)
      : socket_(socket), buffer_(buffer), budget_(budget) {}
  BudgetedStream(const BudgetedStream&) = delete;
  BudgetedStream& operator=(const BudgetedStream&) = delete;
  ~BudgetedStream() { budget_.Give(taken_); }

  bool refused() const { return refused_; }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    const std::size_t held = buffer_.capacity();
    if (held > taken_) {
      if (!budget_.Take(held - taken_)) {
        refused_ = true;
        ec = asio::error::no_buffer_space;
        return 0;
      }
      taken_ = held;
    }
    return socket_.read_some(buffers, ec);
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  tcp::socket& socket_;
  const ReadBuffer& buffer_;
  HeadBudget& budget_;
  std::size_t taken_ = 0;
  bool refused_ = false;
};

// Watches a connection's buffer: when it has been large, the allocator's free pages are given
// back once it is small again, so that one large head does not keep the process at its size. At
// the end of the connection it frees the buffer itself first.
class MemoryReturn {
 public:
  explicit MemoryReturn(ReadBuffer& buffer) : buffer_(buffer) {}
  MemoryReturn(const MemoryReturn&) = delete;
  MemoryReturn& operator=(const MemoryReturn&) = delete;
  ~MemoryReturn() { FreeBuffer(); }

  // Before the buffer is shrunk: remembers whether it was large.
  void Note() { pending_ = pending_ || buffer_.capacity() > kSmallBuffer; }
  // Once the large memory has been freed.
  void Now() {
    if (pending_) util::ReturnFreedMemory();
    pending_ = false;
  }
  void FreeBuffer() {
    Note();
    buffer_.clear();
    buffer_.shrink_to_fit();
    Now();
  }

 private:
  ReadBuffer& buffer_;
  bool pending_ = false;
};

// Serves one connection until it closes or must be closed.
void Session(tcp::socket& s, Shared& shared) {
  const std::string peer = PeerHost(s);
  ReadBuffer buffer;  // kept across requests: it may hold the start of the next one
  MemoryReturn memory(buffer);
  for (;;) {
    // Read the request line and headers.
    wire::RequestParser parser(peer);
    error_code ec;
    bool refused = false;
    {
      BudgetedStream stream(s, buffer, shared.head_budget);
      http::read_header(stream, buffer, parser, ec);
      refused = stream.refused();
    }
    if (ec == http::error::header_limit || refused) {
      memory.FreeBuffer();  // not held while the answer lingers
      return WriteErrorAndClose(s, http::status::request_header_fields_too_large,
                                "431 Request Header Fields Too Large");
    }
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return;
    if (ec && IsHttpError(ec)) {
      return WriteErrorAndClose(s, http::status::bad_request, "400 Bad Request: " + ec.message());
    }
    if (ec) return;  // the connection failed

    auto request = parser.Take();
    if (!request) {
      return WriteErrorAndClose(s, http::status::bad_request,
                                "400 Bad Request: " + request.error());
    }

    // Read the body, which the parser drops. A client that waits for "100 Continue" gets it first.
    if (!parser.is_done()) {
      const auto expect = FindHeader(request->headers, "Expect");
      if (request->version >= 11 && expect && util::EqualsIgnoreCase(*expect, "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::write(s, asio::buffer(kContinue.data(), kContinue.size()), ec);
        if (ec) return;
      }
      http::read(s, buffer, parser, ec);
      if (ec == http::error::end_of_stream || ec == http::error::partial_message) return;
      if (ec && IsHttpError(ec)) {
        return WriteErrorAndClose(s, http::status::bad_request, "400 Bad Request: " + ec.message());
      }
      if (ec) return;
    }
    if (buffer.capacity() > kSmallBuffer) {  // after a large header
      memory.Note();
      buffer.shrink_to_fit();
    }

    // Handle it and write the answer.
    std::expected<bool, error_code> stays_open;
    {
      Response res = shared.serve(*request);
      stays_open = WriteAnswer(s, *request, res, parser.keep_alive());
      if (res.on_sent) res.on_sent();
      // The request's fields copied from a large header go now, not with the next request.
      request = Request{};
    }
    memory.Now();
    if (!stays_open) return;
    if (!*stays_open) {
      s.shutdown(tcp::socket::shutdown_send, ec);
      s.close(ec);
      return;
    }
  }
}

struct Connection {
  tcp::socket socket;
  std::shared_ptr<Shared> shared;
};

// The error line of a failure that escaped a session, on one line whatever the exception said.
std::string EscapedFailureLine(const std::exception_ptr& failure) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  for (char& ch : what) {
    if (ch == '\n' || ch == '\r') ch = ' ';
  }
  return "http: connection closed after an unexpected error: " + what + "\n";
}

void* RunConnection(void* arg) {
  std::unique_ptr<Connection> c(static_cast<Connection*>(arg));
  const std::shared_ptr<Shared> shared = c->shared;
  try {
    Session(c->socket, *shared);
  } catch (...) {
    // Nothing escapes a connection thread: whatever went wrong, only this connection is closed,
    // and one line says so.
    try {
      shared->err(EscapedFailureLine(std::current_exception()));
    } catch (...) {
    }
  }
  c.reset();  // closes the socket before the connection stops counting
  shared->open.fetch_sub(1, std::memory_order_release);
  return nullptr;
}

}  // namespace

struct Server::Impl {
  std::shared_ptr<server_internal::Shared> shared;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::string local;  // the address listened on, for error texts
  std::uint16_t port = 0;

  // Writes one record.
  void Record(std::string_view message) const {
    if (shared->record) {
      shared->record(message);
    } else {
      shared->err(std::string(message) + "\n");
    }
  }

  // Starts a detached thread that owns the connection, which counts as open until it ends.
  void Start(tcp::socket socket) {
    shared->open.fetch_add(1, std::memory_order_relaxed);
    auto c = std::make_unique<Connection>(Connection{std::move(socket), shared});
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    // Handed to the thread, which deletes it; taken back when the thread cannot start.
    Connection* const handed = c.release();
    const int rc = pthread_create(&thread, &attr, RunConnection, handed);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      c.reset(handed);
      c.reset();  // closes the socket
      shared->open.fetch_sub(1, std::memory_order_relaxed);
      shared->err("http: cannot start a thread for a connection: " + util::SystemReason(rc) + "\n");
    }
  }
};

Server::Server(ServeFunc serve, ErrorWriter err, RecordWriter record, Limits limits)
    : impl_(std::make_unique<Impl>()) {
  if (limits.max_connections == 0) limits.max_connections = 1;
  impl_->shared = std::make_shared<server_internal::Shared>(std::move(serve), std::move(err),
                                                            std::move(record), limits);
}

Server::~Server() = default;

std::expected<void, std::string> Server::Listen(std::string_view addr) {
  const auto failed = [&](std::string_view reason) {
    return std::unexpected(util::ListenError(addr, reason));
  };
  const auto hp = SplitHostPort(addr);
  if (!hp) return failed(hp.error());
  const auto port = ParsePort(hp->port);
  if (!port) return failed(port.error());

  tcp::endpoint endpoint;
  error_code ec;
  if (hp->host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), *port);  // with v6_only off: IPv4 as well
  } else {
    tcp::resolver resolver(impl_->io);
    const auto results =
        resolver.resolve(hp->host, std::to_string(*port), tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
      return failed("lookup " + hp->host + ": " + (ec ? Reason(ec) : "no such host"));
    }
    endpoint = results.begin()->endpoint();
  }

  auto& a = impl_->acceptor;
  a.open(endpoint.protocol(), ec);
  if (ec && hp->host.empty()) {
    // No IPv6 on this machine: all IPv4 interfaces, then.
    endpoint = tcp::endpoint(tcp::v4(), *port);
    ec = {};
    a.open(endpoint.protocol(), ec);
  }
  if (ec) return failed("socket: " + Reason(ec));
  if (hp->host.empty() && endpoint.protocol() == tcp::v6()) {
    a.set_option(asio::ip::v6_only(false), ec);
  }
  a.set_option(asio::socket_base::reuse_address(true), ec);
  a.bind(endpoint, ec);
  if (ec) {
    a.close();
    return failed("bind: " + Reason(ec));
  }
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    a.close();
    return failed("listen: " + Reason(ec));
  }
  const auto local = a.local_endpoint(ec);
  impl_->port = local.port();
  impl_->local = util::JoinHostPort(local.address().to_string(), local.port());
  return {};
}

std::uint16_t Server::Port() const { return impl_->port; }

void StopRequest::Request() {
  const std::lock_guard lock(m_);
  requested_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool StopRequest::Requested() const {
  const std::lock_guard lock(m_);
  return requested_;
}

void StopRequest::Attach(int listening_fd) {
  const std::lock_guard lock(m_);
  fd_ = listening_fd;
  if (requested_) ::shutdown(fd_, SHUT_RDWR);
}

void StopRequest::Detach() {
  const std::lock_guard lock(m_);
  fd_ = -1;
}

std::expected<void, std::string> Server::Serve(StopRequest* stop) {
  auto& a = impl_->acceptor;
  if (!a.is_open()) return std::unexpected("http: Serve called before Listen");
  // A listening socket shut down listens no more, and a blocked accept on it returns (EINVAL).
  // The socket stays open until the server is destroyed, so the descriptor stays this one.
  struct Attached {
    StopRequest* stop;
    ~Attached() {
      if (stop != nullptr) stop->Detach();
    }
  } attached{stop};
  if (stop != nullptr) stop->Attach(a.native_handle());
  const auto stopped = [stop] { return stop != nullptr && stop->Requested(); };
  std::chrono::milliseconds delay{0};
  const std::size_t cap = impl_->shared->limits.max_connections;
  bool at_cap = false;  // since the cap was reached, and until a connection is taken again
  for (;;) {
    if (stopped()) return {};
    tcp::socket socket(impl_->io);
    error_code ec;
    a.accept(socket, ec);
    if (ec) {
      if (stopped()) return {};
      if (!IsTemporary(ec))
        return std::unexpected("accept tcp " + impl_->local + ": " + Reason(ec));
      delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                 : std::min(delay * 2, std::chrono::milliseconds(1000));
      impl_->Record("http: accept error: " + Reason(ec) + "; retrying in " + FormatElapsed(delay));
      std::this_thread::sleep_for(delay);
      continue;
    }
    delay = std::chrono::milliseconds(0);
    if (impl_->shared->open.load(std::memory_order_acquire) >= cap) {
      // Closed at once; one record for the whole burst, not one per connection.
      if (!at_cap) {
        impl_->Record("http: connection cap reached (" + std::to_string(cap) +
                      " open): new connections are closed until one ends");
      }
      at_cap = true;
      socket.close(ec);
      continue;
    }
    at_cap = false;
    SetConnectionOptions(socket);
    impl_->Start(std::move(socket));
  }
}

}  // namespace speakd::engine
