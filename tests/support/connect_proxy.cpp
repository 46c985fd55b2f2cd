/*
 * Accepts connections on a loopback port and gives each its own thread, which reads one request
 * head, records it, and then either answers and closes or relays bytes to a local port. The
 * acceptor and these threads share the request list under one mutex, and their waits in poll also
 * watch a pipe. Destroying the proxy writes to that pipe, which ends the waits, then joins the
 * acceptor before the connection threads.
 */
#include "support/connect_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "support/loopback.h"
#include "util/ascii.h"
#include "util/fd.h"
#include "util/system_error.h"

namespace speakd::testing {
namespace {

// Checked before each read of up to 4096 bytes, so the buffer can reach 65536 + 4096 = 69632 bytes
// before the connection is dropped.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "Connection established";
    case 403:
      return "Forbidden";
    case 405:
      return "Method Not Allowed";
    case 407:
      return "Proxy Authentication Required";
    case 502:
      return "Bad Gateway";
    default:
      return "Refused";
  }
}

// A refusal: 407 the bare way many proxies send it (a challenge, no body, no Content-Type),
// any other status with a short text/plain body.
std::string Answer(int status) {
  // No Content-Length and no Connection: close here, since whatever follows the blank line is
  // already tunnel data.
  if (status == 200) return "HTTP/1.1 200 Connection established\r\n\r\n";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(ReasonPhrase(status)) +
                    "\r\nConnection: close\r\n";
  if (status == 407) {
    return out + "Proxy-Authenticate: Basic realm=\"tests\"\r\nContent-Length: 0\r\n\r\n";
  }
  const std::string body = "proxy refused the tunnel (" + std::to_string(status) + ")\n";
  return out + "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Splits a request head (through its blank line) into its method, target and headers.
ProxyRequest ParseHead(std::string_view head) {
  // For "CONNECT cloud.test:443 HTTP/1.1" the spaces are at 7 and 22, so the target is the 14
  // characters from 8. A line without a space becomes the method, with an empty target; without a
  // second space the count is too large and substr cuts it at the line's end.
  ProxyRequest r;
  auto eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
  r.method = std::string(line.substr(0, sp1));
  if (sp1 != std::string_view::npos) r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  while (eol != std::string_view::npos) {
    const auto start = eol + 2;
    // After the last line break the search finds nothing, h is empty and the loop ends.
    eol = head.find("\r\n", start);
    const std::string_view h = head.substr(start, eol - start);
    if (const auto colon = h.find(':'); colon != std::string_view::npos) {
      r.headers.emplace_back(std::string(util::Trim(h.substr(0, colon))),
                             std::string(util::Trim(h.substr(colon + 1))));
    }
  }
  return r;
}

}  // namespace

struct ConnectProxy::Impl {
  Options options;
  util::UniqueFd listener;
  std::uint16_t port = 0;
  // Written once to stop: every poll of the proxy's threads also watches the read end.
  util::UniqueFd stop_read, stop_write;

  mutable std::mutex mu;  // guards requests and connections
  std::vector<ProxyRequest> requests;
  std::vector<std::thread> connections;
  std::thread acceptor;

  // The byte is never read, so the pipe stays readable and ends the wait of each thread, however
  // late it polls. mu is not taken: a connection thread may need it to record its request, and
  // holding it across the joins would deadlock.
  ~Impl() {
    if (stop_write) static_cast<void>(util::WriteAll(stop_write.Get(), "x"));
    if (acceptor.joinable()) acceptor.join();
    for (std::thread& t : connections) t.join();  // no new ones once the acceptor has ended
  }

  enum class Wait { kReady, kIdle, kEnd };

  // Waits until one of the first n of fds can be read (or has hung up), for at most kIdleLimit;
  // kEnd on stop or a failure of poll.
  Wait WaitReadable(std::array<pollfd, 3>& fds, nfds_t n) const {
    // The stop pipe takes the slot after the caller's, so n may be at most 2.
    fds[n] = pollfd{.fd = stop_read.Get(), .events = POLLIN, .revents = 0};
    int ready = 0;
    do {
      ready = ::poll(fds.data(), n + 1, static_cast<int>(kIdleLimit.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0 || fds[n].revents != 0) return Wait::kEnd;
    return ready == 0 ? Wait::kIdle : Wait::kReady;
  }

  void Accept() {
    for (;;) {
      std::array<pollfd, 3> fds{pollfd{.fd = listener.Get(), .events = POLLIN, .revents = 0}};
      const Wait wait = WaitReadable(fds, 1);
      if (wait == Wait::kEnd) return;
      if (wait == Wait::kIdle) continue;  // a listener waits as long as the proxy lives
      util::UniqueFd client(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      const std::lock_guard lock(mu);
      // Counts from 1. Threads that have ended stay in the vector until the destructor, so no
      // number is given twice.
      const std::size_t number = connections.size() + 1;
      connections.emplace_back(
          [this, number, fd = std::move(client)]() mutable { Serve(number, std::move(fd)); });
    }
  }

  void Serve(std::size_t number, util::UniqueFd client) {
    std::string bytes;
    std::size_t head_end = std::string::npos;
    while ((head_end = bytes.find("\r\n\r\n")) == std::string::npos) {
      std::array<pollfd, 3> fds{pollfd{.fd = client.Get(), .events = POLLIN, .revents = 0}};
      char buf[4096];
      if (bytes.size() > kMaxHeadBytes || WaitReadable(fds, 1) != Wait::kReady) return;
      const ssize_t n = ::recv(client.Get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      bytes.append(buf, static_cast<std::size_t>(n));
    }
    ProxyRequest request = ParseHead(std::string_view(bytes).substr(0, head_end + 2));
    request.connection = number;
    {
      // Recorded before an answer goes out, so a test that has its answer finds the request in
      // Requests(), refused ones and other methods included.
      const std::lock_guard lock(mu);
      requests.push_back(request);
    }
    if (request.method != "CONNECT") {
      static_cast<void>(util::SendAll(client.Get(), Answer(405)));
      return;
    }
    // "Cloud.Test:443" gives cloud.test and 443. A missing or non-numeric port gives 0 and so a
    // 502, as does an unknown host, whatever the mode.
    const auto colon = request.target.rfind(':');
    const std::string host = util::ToLower(request.target.substr(0, colon));
    const int to_port =
        colon == std::string::npos ? 0 : std::atoi(request.target.c_str() + colon + 1);
    const auto& names = options.loopback_names;
    if (to_port <= 0 || to_port > 65535 ||
        std::find(names.begin(), names.end(), host) == names.end()) {
      static_cast<void>(util::SendAll(client.Get(), Answer(502)));
      return;
    }
    switch (options.mode) {
      case Mode::kRefuse:
        static_cast<void>(util::SendAll(client.Get(), Answer(options.refusal_status)));
        return;
      case Mode::kCloseAfterAccept:
        static_cast<void>(util::SendAll(client.Get(), Answer(200)));
        return;
      case Mode::kTunnel:
        break;
    }
    util::UniqueFd upstream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in to = Loopback(static_cast<std::uint16_t>(to_port));
    if (!upstream ||
        ::connect(upstream.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      static_cast<void>(util::SendAll(client.Get(), Answer(502)));
      return;
    }
    // A client may send tunnel data right behind its head; what was read past the blank line goes
    // upstream first, or it would be lost.
    if (!util::SendAll(client.Get(), Answer(200)) ||
        !util::SendAll(upstream.Get(), std::string_view(bytes).substr(head_end + 4))) {
      return;
    }
    Relay(client.Get(), upstream.Get());
  }

  // Copies bytes both ways; the end of one direction is passed on as a half close, and the
  // relay ends when both have ended.
  void Relay(int a, int b) const {
    bool open[2] = {true, true};  // a to b, b to a
    while (open[0] || open[1]) {
      std::array<pollfd, 3> fds{};
      nfds_t n = 0;
      int from[2] = {-1, -1};
      for (int i = 0; i < 2; ++i) {
        // A finished direction is left out, since poll would report its ended socket as readable
        // each time and the loop would spin. from maps slots back: with a to b finished, slot 0
        // holds b and from[0] is 1.
        if (!open[i]) continue;
        from[n] = i;
        fds[n++] = pollfd{.fd = i == 0 ? a : b, .events = POLLIN, .revents = 0};
      }
      if (WaitReadable(fds, n) != Wait::kReady) return;
      for (nfds_t k = 0; k < n; ++k) {
        if (fds[k].revents == 0) continue;
        const int i = from[k];
        const int src = i == 0 ? a : b;
        const int dst = i == 0 ? b : a;
        char buf[16384];
        const ssize_t got = ::recv(src, buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || !util::SendAll(dst, std::string_view(buf, static_cast<std::size_t>(got)))) {
          if (got < 0) return;  // a reset: nothing more will pass either way
          // Also reached when dst takes no more data; the other direction goes on until it ends
          // itself.
          open[i] = false;
          ::shutdown(dst, SHUT_WR);
        }
      }
    }
  }
};

std::expected<ConnectProxy, std::string> ConnectProxy::Start(Options options) {
  ConnectProxy proxy;
  Impl* impl = proxy.impl_.get();
  impl->options = std::move(options);
  for (std::string& name : impl->options.loopback_names) name = util::ToLower(name);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
    return std::unexpected("pipe: " + util::SystemReason(errno));
  impl->stop_read.Reset(pipe_fds[0]);
  impl->stop_write.Reset(pipe_fds[1]);
  auto listening = ListenLoopback();
  if (!listening) return std::unexpected("proxy listener: " + listening.error());
  impl->listener = std::move(listening->fd);
  impl->port = listening->port;
  // Started last, when all that Accept reads is in place. The thread keeps the Impl pointer, which
  // stays the same when the proxy is moved.
  impl->acceptor = std::thread([impl] { impl->Accept(); });
  return proxy;
}

ConnectProxy::ConnectProxy() : impl_(std::make_unique<Impl>()) {}
ConnectProxy::ConnectProxy(ConnectProxy&&) noexcept = default;
// Assigning over a running proxy destroys its Impl, which stops it and joins its threads.
ConnectProxy& ConnectProxy::operator=(ConnectProxy&&) noexcept = default;
ConnectProxy::~ConnectProxy() = default;

std::string ConnectProxy::URL() const { return "http://127.0.0.1:" + std::to_string(Port()); }

// Set before the acceptor starts and not changed after, so it needs no lock.
std::uint16_t ConnectProxy::Port() const { return impl_->port; }

std::vector<ProxyRequest> ConnectProxy::Requests() const {
  const std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace speakd::testing
