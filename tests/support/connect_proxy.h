// A small HTTP proxy for tests that only tunnels: it answers CONNECT on 127.0.0.1 and resolves
// the host names it is given to 127.0.0.1 itself, so a client reaches such a host only through
// it. Every CONNECT request is recorded with its headers as sent.
//
// Modes: kTunnel answers 200 and relays bytes both ways until either side closes; kRefuse answers
// the refusal status and closes (407 with a challenge and neither body nor Content-Type, others
// with a short text/plain body); kCloseAfterAccept answers 200 and closes at once. A CONNECT to a
// host it does not know gets 502, any other method 405.
//
// Each connection is served on its own thread. A connection idle for kIdleLimit is closed, and the
// destructor closes every connection and joins all threads. Member functions are safe to call
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "cloudsim/server.h"

namespace speakd::testing {

// The request line's method and target ("cloud.test:443") and the headers, in order.
using ProxyRequest = cloudsim::Request;

class ConnectProxy {
 public:
  enum class Mode { kTunnel, kRefuse, kCloseAfterAccept };
  struct Options {
    Mode mode = Mode::kTunnel;
    int refusal_status = 403;  // kRefuse: 407 also asks for credentials
    std::vector<std::string> loopback_names = {"cloud.test"};  // resolved to 127.0.0.1
  };
  static constexpr std::chrono::milliseconds kIdleLimit{30'000};

  [[nodiscard]] static std::expected<ConnectProxy, std::string> Start(Options options);
  ConnectProxy(ConnectProxy&&) noexcept;
  ConnectProxy& operator=(ConnectProxy&&) noexcept;
  ~ConnectProxy();

  std::string URL() const;  // "http://127.0.0.1:PORT"
  std::uint16_t Port() const;
  std::vector<ProxyRequest> Requests() const;

 private:
  ConnectProxy();  // not listening yet: Start makes it so
  // The listener, the threads and what they record: it stays in place while the proxy moves.
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace speakd::testing
