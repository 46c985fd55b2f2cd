// Memory of speakd binaries under a flood of unfinished request heads, one binary after another.
//
//   head_flood_bench [--connections N] [--head-kib N] [--settle-ms N] NAME=BINARY...
//
// Each binary is started as `BINARY -addr 127.0.0.1:PORT` in release mode with no other setting
// (the defaults: 2048 connections, a head budget of 64 MiB) and its output on /dev/null. After
// --settle-ms its VmRSS is read: the idle figure. Then N connections (default 300) each send a
// request line, a Host header and a header line of --head-kib KiB (default 1024) that never ends,
// all written before any is read; a head the server refuses is answered 431 and closed, which
// ends that connection's writing early. --settle-ms after the last write, the connections that
// were answered 431 are counted and VmRSS is read again (the flood), and VmHWM gives the peak.
// Then every connection is closed and, --settle-ms later (the server keeps reading a refused
// connection for half a second so that its answer is not lost), VmRSS is read once more: the
// after figure, to compare with the idle one.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/bench.h"

namespace {

using namespace speakd::bench;
using speakd::e2e::HttpConnection;

double KibToMib(const std::string& field) { return std::atof(field.c_str()) / 1024.0; }

struct Result {
  double idle = 0, flood = 0, peak = 0, after = 0;
  int refused = 0, waiting = 0;
  double write_ms = 0;
};

Result FloodOnce(const std::string& binary, int connections, std::size_t head_bytes,
                 int settle_ms) {
  speakd::e2e::ProcessOptions options;
  options.binary = binary;
  options.env = {{"SPEAKD_MODE", "release"}};
  auto started = speakd::e2e::StartSpeakd(std::move(options), std::chrono::seconds(20));
  if (!started) Die(binary + ": " + started.error());
  const pid_t pid = started->process.Pid();
  const auto settle = [settle_ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
  };
  Result r;
  settle();
  r.idle = KibToMib(StatusField(pid, "VmRSS"));

  const std::string head =
      "GET /?q=x HTTP/1.1\r\nHost: bench\r\nX-Flood: " + std::string(head_bytes, 'a');
  std::vector<HttpConnection> open;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < connections; ++i) {
    auto c = HttpConnection::Connect(started->port);
    if (!c) Die("connection " + std::to_string(i) + ": " + c.error());
    static_cast<void>(c->Send(head));  // cut short when the server refuses the head
    open.push_back(std::move(*c));
  }
  r.write_ms = Millis(Clock::now() - start);
  settle();
  for (HttpConnection& c : open) {
    const auto answer = c.Receive(std::chrono::milliseconds(1));
    if (answer && answer->status == 431) {
      ++r.refused;
    } else {
      ++r.waiting;
    }
  }
  r.flood = KibToMib(StatusField(pid, "VmRSS"));
  open.clear();
  settle();
  settle();
  r.after = KibToMib(StatusField(pid, "VmRSS"));
  // The kernel brings VmHWM up to date only now and then: the flood's own figure may be above it.
  r.peak = std::max(KibToMib(StatusField(pid, "VmHWM")), r.flood);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int connections = 300;
  int head_kib = 1024;
  int settle_ms = 1000;
  std::vector<std::pair<std::string, std::string>> subjects;
  const char* const usage =
      "usage: head_flood_bench [--connections N] [--head-kib N] [--settle-ms N] NAME=BINARY...";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--connections" && i + 1 < argc) {
      connections = std::atoi(argv[++i]);
    } else if (a == "--head-kib" && i + 1 < argc) {
      head_kib = std::atoi(argv[++i]);
    } else if (a == "--settle-ms" && i + 1 < argc) {
      settle_ms = std::atoi(argv[++i]);
    } else if (const auto eq = a.find('='); eq != std::string::npos && eq > 0) {
      subjects.emplace_back(a.substr(0, eq), a.substr(eq + 1));
    } else {
      Die(usage);
    }
  }
  if (subjects.empty() || connections < 1 || head_kib < 1 || settle_ms < 0) Die(usage);
  std::printf(
      "%d connections, each an unfinished head of %d KiB; memory read %d ms after each "
      "step (after: twice that)\n",
      connections, head_kib, settle_ms);
  std::printf("%-8s %10s %10s %10s %10s %9s %9s %10s\n", "binary", "idle MiB", "flood MiB",
              "peak MiB", "after MiB", "431s", "waiting", "writes ms");
  for (const auto& [name, binary] : subjects) {
    const Result r =
        FloodOnce(binary, connections, static_cast<std::size_t>(head_kib) * 1024, settle_ms);
    std::printf("%-8s %10.1f %10.1f %10.1f %10.1f %9d %9d %10.0f\n", name.c_str(), r.idle, r.flood,
                r.peak, r.after, r.refused, r.waiting, r.write_ms);
  }
  return 0;
}
