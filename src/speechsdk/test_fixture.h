// A fake cloud speech service configured as the library's endpoints, for one test, and the
// answers the library's tests script it with.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "speechsdk/error.h"
#include "speechsdk/protocol.h"
#include "speechsdk/settings.h"
#include "support/fake_cloud.h"
#include "support/loopback.h"
#include "util/ascii.h"
#include "util/fd.h"

namespace speechsdk::testing {

// The tests speak of the protocol's paths and limits by their names.
using namespace speechsdk::protocol;
using speakd::testing::FakeAnswer;
using speakd::testing::FakeCloud;
using speakd::testing::FakeRequest;

inline Settings SettingsFor(const FakeCloud& cloud) {
  Settings s;
  s.TokenBaseURL = cloud.BaseURL();
  s.TTSBaseURL = cloud.BaseURL() + "/";  // a trailing slash is dropped before the path
  s.ASRBaseURL = cloud.BaseURL();
  s.CAFile = cloud.CAFile();
  return s;
}

class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
      unsetenv(name);
    }
    ASSERT_TRUE(Configure(SettingsFor(cloud)).has_value());
  }
  void TearDown() override { (void)Configure(Settings{}); }

  FakeCloud cloud;
};

// The text of r's error, or "(no error)" when r holds a value, so that a comparison with the text
// expected fails plainly instead of reading an error that is not there.
template <class T>
std::string ErrorText(const Result<T>& r) {
  return r.has_value() ? std::string("(no error)") : r.error().Text();
}

inline FakeAnswer Answer(int status, std::optional<std::string> content_type, std::string body) {
  return FakeAnswer{
      .status = status, .content_type = std::move(content_type), .body = std::move(body)};
}

inline FakeAnswer JsonAnswer(std::string body, int status = 200) {
  return Answer(status, "application/json", std::move(body));
}

// A redirect with no body.
inline FakeAnswer Redirect(int status, std::string location) {
  return FakeAnswer{.status = status, .headers = {{"Location", std::move(location)}}};
}

// Waits up to `wait` for fd to have something to read; false when it passed or stop was set.
inline bool WaitReadable(int fd, std::chrono::milliseconds wait, const std::atomic<bool>& stop) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!stop && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) > 0) return true;
  }
  return false;
}

// Reads one request from fd (its head and the body its Content-Length announces), each read
// waiting up to kDefaultWait; false when the client closed the connection or sent nothing in time.
inline bool ReadRequest(int fd, const std::atomic<bool>& stop) {
  std::string in;
  std::size_t want = std::string::npos;
  while (want == std::string::npos || in.size() < want) {
    if (!WaitReadable(fd, speakd::testing::kDefaultWait, stop)) return false;
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
    const auto end = in.find("\r\n\r\n");
    if (want != std::string::npos || end == std::string::npos) continue;
    want = end + 4;
    const std::string head = speakd::util::ToLower(in.substr(0, end));
    if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
      want += std::stoul(head.substr(at + 17));
    }
  }
  return true;
}

// A peer of the tests on 127.0.0.1: its thread accepts connections one after another and hands
// each to serve(connection, its number from 1, the stop flag), which must heed the flag in every
// wait. The destructor sets the flag and joins the thread.
class LoopbackPeer {
 public:
  using Serve = std::function<void(int fd, std::size_t number, const std::atomic<bool>& stop)>;

  explicit LoopbackPeer(Serve serve) : serve_(std::move(serve)) {
    auto listening = speakd::testing::ListenLoopback();
    if (!listening) throw std::runtime_error(listening.error());  // the fixture cannot go on
    listener_ = std::move(listening->fd);
    port_ = listening->port;
    thread_ = std::thread([this] { Run(); });
  }
  ~LoopbackPeer() {
    stop_ = true;
    thread_.join();
  }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void Run() {
    for (std::size_t connections = 0; !stop_;) {
      if (!WaitReadable(listener_.Get(), std::chrono::milliseconds(100), stop_)) continue;
      const speakd::util::UniqueFd conn(accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn) serve_(conn.Get(), ++connections, stop_);
    }
  }

  const Serve serve_;
  speakd::util::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: it starts once everything it uses is set up
};

// A plain HTTP peer that reads each request whole, writes `answer` as it stands (any bytes, a
// broken answer included) and closes the connection.
class RawPeer {
 public:
  explicit RawPeer(std::string answer)
      : peer_([answer = std::move(answer)](int fd, std::size_t, const std::atomic<bool>& stop) {
          if (ReadRequest(fd, stop)) (void)speakd::util::SendAll(fd, answer);
        }) {}

  std::string BaseURL() const { return peer_.BaseURL(); }

 private:
  LoopbackPeer peer_;
};

}  // namespace speechsdk::testing
