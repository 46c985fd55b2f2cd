#include "cloudsim/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace speakd::cloudsim {
namespace {

// Sends `request` on a fresh connection and returns everything read until the server closes it
// (or ten seconds pass).
std::string Exchange(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "socket failed";
  const timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
  }
  ::close(fd);
  return out;
}

TEST(IsLoopbackAddressTest, Cases) {
  for (const char* yes : {"127.0.0.1", "127.1.2.3", "::1"}) EXPECT_TRUE(IsLoopbackAddress(yes));
  for (const char* no : {"0.0.0.0", "10.0.0.1", "128.0.0.1", "::", "::ffff:127.0.0.1", "localhost",
                         "127.0.0.1 ", ""}) {
    EXPECT_FALSE(IsLoopbackAddress(no)) << no;
  }
  EXPECT_THROW(Server(ServerOptions{.address = "0.0.0.0"}, {}), std::runtime_error);
}

TEST(ServerTest, AnswersWhatItCannotReadAndWhatThrows) {
  Server server(ServerOptions{.body_limit = 10}, [](const Request& r) -> Answer {
    if (r.target == "/throw") throw std::runtime_error("boom");
    return Answer{.content_type = "text/plain", .body = r.method + " " + r.body};
  });
  const struct {
    std::string request;
    std::string status_line;
    std::string body_part;
  } cases[] = {
      {"POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc",
       "HTTP/1.1 200 OK\r\n", "POST abc"},
      {"POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n01234567890",
       "HTTP/1.1 413 Payload Too Large\r\n", "too large"},
      {"GET /ok HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 ", "too large"},
      {"\x01\x02 garbage\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", "bad request"},
      {"GET /ok HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 ", "bad request"},
      {"GET /throw HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error\r\n", "handler failed: boom"},
  };
  for (const auto& c : cases) {
    const std::string reply = Exchange(server.Port(), c.request);
    EXPECT_TRUE(reply.starts_with(c.status_line)) << c.request.substr(0, 40) << "\n" << reply;
    EXPECT_NE(reply.find(c.body_part), std::string::npos) << reply;
  }
  EXPECT_EQ(server.Connections(), std::size(cases));
  server.Stop();
  server.Stop();
}

}  // namespace
}  // namespace speakd::cloudsim
