// The engine as the benchmarks use it, and a client that holds idle connections.
//
//   engine_server serve ADDR          serve GET "/" ("ok") and 404 for the rest; prints
//                                     "port N" on standard error once listening
//   engine_server hold PORT COUNT SECONDS
//                                     opens COUNT connections to 127.0.0.1:PORT, sends one request
//                                     on each and reads its answer, prints "held N", then keeps
//                                     them open and idle for SECONDS before exiting
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "support/loopback.h"

namespace {

using speakd::testing::HttpConnection;

int Serve(const char* addr) {
  // Release mode keeps the debug notices out.
  speakd::engine::Engine engine(speakd::engine::Options::FromTerminal(true));
  if (auto added =
          engine.GET("/", "bench.ok", [](speakd::engine::Context& c) { c.String(200, "ok"); });
      !added) {
    std::fprintf(stderr, "%s\n", added.error().c_str());
    return 1;
  }
  if (auto listening = engine.Listen(addr); !listening) {
    std::fprintf(stderr, "%s\n", listening.error().c_str());
    return 1;
  }
  std::fprintf(stderr, "port %u\n", static_cast<unsigned>(engine.Port()));
  std::fflush(stderr);
  std::fprintf(stderr, "%s\n", engine.Serve().error().c_str());
  return 1;
}

int Hold(int port, int count, int seconds) {
  std::vector<HttpConnection> held;
  for (int i = 0; i < count; ++i) {
    auto c = HttpConnection::Connect(static_cast<std::uint16_t>(port));
    if (!c) {
      std::fprintf(stderr, "hold: %s\n", c.error().c_str());
      return 1;
    }
    if (auto answer = c->Get("/"); !answer || answer->body != "ok") {
      std::fprintf(stderr, "hold: %s\n", answer ? "unexpected answer" : answer.error().c_str());
      return 1;
    }
    held.push_back(std::move(*c));
  }
  std::printf("held %zu\n", held.size());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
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
