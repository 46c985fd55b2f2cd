// Test helpers for the engine's tests: one exchange over the tests' loopback client, a console
// capture, and one engine serving a few routes on a loopback port for the whole test program.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "engine/engine.h"
#include "support/loopback.h"

namespace speakd::engine::testing {

using speakd::testing::HttpConnection;
using speakd::testing::HttpResponse;
using speakd::testing::kDefaultWait;

// Sends request on c and waits (bounded) for one answer; for a HEAD request it has no body.
inline std::expected<HttpResponse, std::string> Exchange(HttpConnection& c,
                                                         std::string_view request,
                                                         bool head_request = false) {
  if (!c.Send(request)) return std::unexpected("the request could not be sent");
  return c.Receive(kDefaultWait, head_request);
}

// Collects what an engine writes to standard output and standard error.
class Capture {
 public:
  Options MakeOptions(bool release) {
    Options o;
    o.release = release;
    o.out = [this](std::string_view s) { Add(out_, s); };
    o.err = [this](std::string_view s) { Add(err_, s); };
    return o;
  }
  std::string Out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard lock(mu_);
    return err_;
  }
  // Waits (bounded) until standard output holds needle; returns the line that holds it, or "".
  std::string WaitForOutLine(std::string_view needle) {
    std::unique_lock lock(mu_);
    std::size_t at = std::string::npos;
    cv_.wait_for(lock, kDefaultWait, [&] { return (at = out_.find(needle)) != std::string::npos; });
    if (at == std::string::npos) return {};
    const std::size_t begin = out_.rfind('\n', at);
    const std::size_t end = out_.find('\n', at);
    const std::size_t from = begin == std::string::npos ? 0 : begin + 1;
    return out_.substr(from, end == std::string::npos ? std::string::npos : end - from + 1);
  }
  bool WaitForErr(std::string_view needle) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDefaultWait, [&] { return err_.find(needle) != std::string::npos; });
  }

 private:
  void Add(std::string& to, std::string_view s) {
    {
      std::lock_guard lock(mu_);
      to += s;
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
};

// An engine in debug mode on 127.0.0.1, serving for the rest of the test program:
//   GET /             "ok"
//   GET /echo?q=...   the value of q
//   GET /size?n=N     N bytes of 'x'
//   GET /panic        throws std::runtime_error("boom")
//   GET /late-panic   writes 201 "partial", then throws
struct Served {
  Capture console;
  Engine engine{console.MakeOptions(false)};
  std::uint16_t port = 0;
};

inline Served& SharedServer() {
  static Served* const s = [] {
    auto* served = new Served;  // lives as long as its connection threads: to the end
    Engine& e = served->engine;
    const auto must = [](std::expected<void, std::string> done) {
      if (!done) throw std::runtime_error(done.error());
    };
    must(e.GET("/", "test.ok", [](Context& c) { c.String(200, "ok"); }));
    must(e.GET("/echo", "test.echo", [](Context& c) { c.String(200, c.Query("q")); }));
    must(e.GET("/size", "test.size",
               [](Context& c) { c.String(200, std::string(std::stoul(c.Query("n")), 'x')); }));
    must(e.GET("/panic", "test.panic", [](Context&) -> void { throw std::runtime_error("boom"); }));
    must(e.GET("/late-panic", "test.late_panic", [](Context& c) {
      c.String(201, "partial");
      throw std::runtime_error("late boom");
    }));
    must(e.Listen("127.0.0.1:0"));
    served->port = e.Port();
    std::thread([&e] { static_cast<void>(e.Serve()); }).detach();
    return served;
  }();
  return *s;
}

// Exchange on a fresh connection to the shared server.
inline std::expected<HttpResponse, std::string> Ask(std::string_view request,
                                                    bool head_request = false) {
  auto c = HttpConnection::Connect(SharedServer().port);
  if (!c) return std::unexpected(c.error());
  return Exchange(*c, request, head_request);
}

}  // namespace speakd::engine::testing
