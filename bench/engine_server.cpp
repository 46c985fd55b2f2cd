// The engine as the benchmarks use it, and a client that holds idle connections.
//
//   engine_server serve ADDR          serve GET "/" ("ok") and 404 for the rest; prints
//                                     "port N" on standard error once listening
//   engine_server hold PORT COUNT SECONDS
//                                     opens COUNT connections to 127.0.0.1:PORT, sends one request
//                                     on each and reads its answer, prints "held N", then keeps
//                                     them open and idle for SECONDS before exiting
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/engine.h"

namespace {

int Serve(const char* addr) {
  speakd::engine::Engine engine;  // SPEAKD_MODE=release keeps the debug notices out
  engine.GET("/", "bench.ok", [](speakd::engine::Context& c) { c.String(200, "ok"); });
  if (std::string err = engine.Listen(addr); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  std::fprintf(stderr, "port %u\n", static_cast<unsigned>(engine.Port()));
  std::fflush(stderr);
  std::fprintf(stderr, "%s\n", engine.Serve().c_str());
  return 1;
}

int Hold(int port, int count, int seconds) {
  constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(kRequest.size())) {
      std::perror("hold: connect/send");
      return 1;
    }
    // The answer is small; read until its end (the body "ok" ends it).
    std::string answer;
    char buf[1024];
    while (!answer.ends_with("\r\n\r\nok")) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        std::perror("hold: recv");
        return 1;
      }
      answer.append(buf, static_cast<std::size_t>(n));
    }
    fds.push_back(fd);
  }
  std::printf("held %zu\n", fds.size());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  for (const int fd : fds) ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3) return Serve(argv[2]);
  if (mode == "hold" && argc == 5) {
    return Hold(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  }
  std::fprintf(stderr, "usage: %s serve ADDR | hold PORT COUNT SECONDS\n", argv[0]);
  return 2;
}
