// What an endless synthesis answer costs speakd in memory: its peak while the body is read up to
// the 16 MiB cap, and what stays after the failure, beside the idle figure.
//
//   answer_memory_bench [--threads N] [NAME=BINARY...]   (default: this tree's speakd)
//
// A stand-in for the synthesis endpoint on 127.0.0.1 (plain HTTP) answers every request with
// `Content-Type: audio/mp3` and a chunked body that does not end: 64 KiB chunks until the client
// stops reading (at most 64 MiB, so that the stand-in ends by itself). The fake cloud of the tests
// grants the token. Each binary is started in release mode with its output on files, then asked
// for `GET /?q=hello` once, which fails; its VmRSS before (idle), its VmHWM (peak) and VmRSS after
// the failure are read from /proc/PID/status. Then N more connections (default 8) each ask once
// and stay open, their threads alive, as many callers' would be; VmHWM and VmRSS are read again.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/bench.h"
#include "harness.h"
#include "support/fake_cloud.h"
#include "support/loopback.h"
#include "util/fd.h"
#include "util/system_error.h"

namespace {

using namespace speakd::e2e;
using namespace speakd::bench;
using speakd::testing::FakeCloud;

constexpr std::size_t kMostSent = std::size_t{64} << 20;

// The endless synthesis endpoint: one connection at a time, each answered until the client stops
// reading or kMostSent has gone.
class EndlessAudio {
 public:
  EndlessAudio() {
    auto listening = speakd::testing::ListenLoopback();
    if (!listening) Die(listening.error());
    listener_ = std::move(listening->fd);
    port_ = listening->port;
    thread_ = std::thread([this] { Run(); });
  }
  ~EndlessAudio() {
    stop_ = true;
    thread_.join();
  }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Whether fd became readable within 100 ms.
  static bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 100) > 0;
  }

  void Run() {
    while (!stop_) {
      if (!Readable(listener_.Get())) continue;
      const speakd::util::UniqueFd conn(
          ::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn) Answer(conn.Get());
    }
  }

  void Answer(int fd) {
    // The request's head; its body (the form) is left unread.
    std::string in;
    for (int waits = 0; in.find("\r\n\r\n") == std::string::npos; ++waits) {
      if (stop_ || waits > 100) return;
      if (!Readable(fd)) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: audio/mp3\r\nTransfer-Encoding: chunked\r\n\r\n";
    if (!speakd::util::SendAll(fd, head)) return;
    const std::string chunk = "10000\r\n" + std::string(std::size_t{1} << 16, '\xff') + "\r\n";
    for (std::size_t sent = 0; sent < kMostSent && !stop_; sent += std::size_t{1} << 16) {
      if (!speakd::util::SendAll(fd, chunk)) return;  // the client closed the connection
    }
  }

  speakd::util::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double MiB(const std::string& field) { return std::atof(field.c_str()) / 1024.0; }  // "N kB"

// One request that must fail; the answer as "STATUS body".
std::string AskOnce(HttpConnection& connection) {
  auto r = connection.Get("/?q=hello", milliseconds(120'000));
  if (!r) Die("speakd: " + r.error());
  return std::to_string(r->status) + " " + r->body;
}

void Measure(const std::string& name, const std::string& binary, int threads,
             const FakeCloud& cloud, const EndlessAudio& endless, const TempDir& dir) {
  auto options = SpeakdOptions(cloud, dir, "true-bin");
  options.binary = binary;
  options.env["SPEAKD_TTS_BASE_URL"] = endless.BaseURL();
  options.stdout_path = dir.Path() + "/" + name + ".stdout";
  options.stderr_path = dir.Path() + "/" + name + ".stderr";
  auto speakd = StartSpeakd(options, milliseconds(20'000));
  if (!speakd) Die(name + ": " + speakd.error());
  const pid_t pid = speakd->process.Pid();
  const auto settle = [] { std::this_thread::sleep_for(milliseconds(500)); };
  settle();
  const double idle = MiB(StatusField(pid, "VmRSS"));

  auto first = HttpConnection::Connect(speakd->port);
  if (!first) Die("connect: " + first.error());
  const std::string answer = AskOnce(*first);
  settle();
  const double peak = MiB(StatusField(pid, "VmHWM"));
  const double after = MiB(StatusField(pid, "VmRSS"));

  std::vector<HttpConnection> open;
  for (int i = 0; i < threads; ++i) {
    auto c = HttpConnection::Connect(speakd->port);
    if (!c) Die("connect: " + c.error());
    if (const std::string again = AskOnce(*c); again != answer) Die("then answered " + again);
    open.push_back(std::move(*c));
  }
  settle();
  std::printf("%-10s idle %6.1f MiB | one: peak %6.1f, after %6.1f MiB | %d more, open: peak %6.1f, "
              "after %6.1f MiB | threads %s\n",
              name.c_str(), idle, peak, after, threads, MiB(StatusField(pid, "VmHWM")),
              MiB(StatusField(pid, "VmRSS")), StatusField(pid, "Threads").c_str());
  std::printf("%-10s answered: %s\n", name.c_str(), answer.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 8;
  std::vector<std::pair<std::string, std::string>> subjects;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--threads" && i + 1 < argc) {
      threads = std::atoi(argv[++i]);
    } else if (const auto eq = a.find('='); eq != std::string::npos && eq > 0) {
      subjects.emplace_back(a.substr(0, eq), a.substr(eq + 1));
    } else {
      Die("usage: answer_memory_bench [--threads N] [NAME=BINARY...]");
    }
  }
  if (subjects.empty()) subjects.emplace_back("this", SPEAKD_BINARY);

  FakeCloud cloud;
  const EndlessAudio endless;
  const auto made = TempDir::Make("answer-memory-bench");
  if (!made) Die("mkdtemp: " + speakd::util::SystemReason(made.error()));
  std::filesystem::create_directory(made->Path() + "/true-bin");
  std::filesystem::create_symlink("/bin/true", made->Path() + "/true-bin/mplayer");
  std::printf("the cap: 16.0 MiB; 1.5x the cap: 24.0 MiB\n");
  for (const auto& [name, binary] : subjects) {
    Measure(name, binary, threads, cloud, endless, *made);
  }
  return 0;
}
