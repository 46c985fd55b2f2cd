// Start-up to accepting and idle memory of speakd binaries, side by side in one run.
//
//   startup_bench [--rounds N] [--idle-ms N] NAME=BINARY...
//
// Each round starts every binary once, in the order given, so that a change in the machine's load
// falls on all of them alike. A start is `BINARY -addr 127.0.0.1:PORT` through posix_spawn with an
// empty environment (no credentials, no broker, no cache: the process an operator gets before
// configuring anything) and its output on /dev/null. The time to accepting runs from just before
// posix_spawn to the first connect(2) to PORT that succeeds (tried every 50 us, at most 5 s). The
// process is then left alone for --idle-ms and its VmRSS read from /proc/PID/status, with its two
// parts: RssAnon (its own memory: heap, stacks, the libraries' relocated data) and RssFile (the
// pages of the program and its libraries, shared with every process that maps them); then it is
// ended with SIGKILL. The median and p99 of each are printed per binary.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/bench.h"

namespace {

using namespace speakd::bench;

struct Subject {
  std::string name;
  std::string binary;
  std::vector<double> start_ms;
  std::vector<double> rss_mib, anon_mib, file_mib;
};

// A port that was free a moment ago: bound to port 0, read back, closed.
std::uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket: " + std::string(std::strerror(errno)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
    Die("bind: " + std::string(std::strerror(errno)));
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

bool Accepting(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket: " + std::string(std::strerror(errno)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

double KibToMib(const std::string& field) { return std::atof(field.c_str()) / 1024.0; }

void StartOnce(Subject& s, int idle_ms) {
  const std::uint16_t port = FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  std::vector<char*> argv = {s.binary.data(), const_cast<char*>("-addr"),
                             const_cast<char*>(addr.c_str()), nullptr};
  char* envp[] = {nullptr};
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0 ||
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) != 0 ||
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) != 0 ||
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) != 0) {
    Die("cannot set up the start of " + s.binary);
  }
  pid_t pid = 0;
  const Clock::time_point start = Clock::now();
  const int rc = ::posix_spawn(&pid, s.binary.c_str(), &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) Die(s.binary + ": " + std::strerror(rc));
  bool up = false;
  while (!(up = Accepting(port)) && Clock::now() - start < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  const Clock::time_point accepting = Clock::now();
  if (!up) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    Die(s.name + ": not accepting on " + addr + " after 5 s");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(idle_ms));
  const std::string rss = StatusField(pid, "VmRSS");
  const std::string anon = StatusField(pid, "RssAnon");
  const std::string file = StatusField(pid, "RssFile");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  s.start_ms.push_back(Millis(accepting - start));
  s.rss_mib.push_back(KibToMib(rss));
  s.anon_mib.push_back(KibToMib(anon));
  s.file_mib.push_back(KibToMib(file));
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 30;
  int idle_ms = 1000;
  std::vector<Subject> subjects;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (a == "--idle-ms" && i + 1 < argc) {
      idle_ms = std::atoi(argv[++i]);
    } else if (const auto eq = a.find('='); eq != std::string::npos && eq > 0) {
      subjects.push_back({a.substr(0, eq), a.substr(eq + 1), {}, {}, {}, {}});
    } else {
      Die("usage: startup_bench [--rounds N] [--idle-ms N] NAME=BINARY...");
    }
  }
  if (subjects.empty() || rounds < 1 || idle_ms < 0) {
    Die("usage: startup_bench [--rounds N] [--idle-ms N] NAME=BINARY...");
  }
  for (int r = 0; r < rounds; ++r) {
    for (Subject& s : subjects) StartOnce(s, idle_ms);
  }
  std::printf("%d rounds, memory read %d ms after accepting; median / p99\n", rounds, idle_ms);
  std::printf("%-8s %-16s %-16s %-16s %s\n", "binary", "accepting (ms)", "VmRSS (MiB)",
              "RssAnon (MiB)", "RssFile (MiB)");
  for (const Subject& s : subjects) {
    const Figures t = Summarise(s.start_ms), m = Summarise(s.rss_mib), a = Summarise(s.anon_mib),
                  f = Summarise(s.file_mib);
    std::printf("%-8s %6.2f / %6.2f  %6.2f / %6.2f  %6.2f / %6.2f  %6.2f / %6.2f\n", s.name.c_str(),
                t.median, t.p99, m.median, m.p99, a.median, a.p99, f.median, f.p99);
  }
  return 0;
}
