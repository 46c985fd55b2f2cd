/*
 * Starts real servers on loopback ports and checks the ways a start can fail and the answers
 * clients read from the socket. Start reports failure as an error string, so failed starts are
 * compared by message. For the answers, raw request text goes through Exchange to one server whose
 * handler echoes the request or throws on two chosen targets. Exchange opens a new connection per
 * call, which the connection count after the table relies on.
 */
#include "cloudsim/server.h"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>
#include <cerrno>
#include <stdexcept>
#include <string>

#include "support/loopback.h"

namespace speakd::cloudsim {
namespace {

// Sends `request` on a fresh connection and returns everything read until the server closes it.
std::string Exchange(std::uint16_t port, const std::string& request) {
  // Failures come back as the reply text, so the caller's comparison fails and prints the reason.
  auto connection = testing::HttpConnection::Connect(port);
  if (!connection) return connection.error();
  if (!connection->Send(request)) return "send failed";
  return connection->ReadToClose().value_or("no close");
}

TEST(IsLoopbackAddressTest, Cases) {
  for (const char* yes : {"127.0.0.1", "127.1.2.3", "::1"}) EXPECT_TRUE(IsLoopbackAddress(yes));
  for (const char* no : {"0.0.0.0", "10.0.0.1", "128.0.0.1", "::", "::ffff:127.0.0.1", "localhost",
                         "127.0.0.1 ", ""}) {
    EXPECT_FALSE(IsLoopbackAddress(no)) << no;
  }
  const auto refused = Server::Start(ServerOptions{.address = "0.0.0.0"}, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "refusing to listen on 0.0.0.0: not a loopback address");

  // A port already taken, and a certificate that does not load.
  auto first = Server::Start(ServerOptions{}, {});
  // first has to stay alive through the next start, because that start needs its port to be in
  // use.
  ASSERT_TRUE(first.has_value()) << first.error();
  const auto taken = Server::Start(ServerOptions{.port = first->Port()}, {});
  ASSERT_FALSE(taken.has_value());
  // Worded as speakd's own, with the reason alone (no source location of the error).
  EXPECT_EQ(taken.error(), "listen tcp 127.0.0.1:" + std::to_string(first->Port()) +
                               ": bind: address already in use");
  const auto bad_tls = Server::Start(
      ServerOptions{.tls = Identity{.cert_chain_pem = "not PEM", .key_pem = "not PEM"}}, {});
  ASSERT_FALSE(bad_tls.has_value());
  EXPECT_TRUE(bad_tls.error().starts_with("listen tcp 127.0.0.1:0: certificate chain: "))
      << bad_tls.error();
  EXPECT_EQ(bad_tls.error().find('['), std::string::npos) << bad_tls.error();
}

TEST(ServerTest, AnswersWhatItCannotReadAndWhatThrows) {
  auto started = Server::Start(ServerOptions{.body_limit = 10}, [](const Request& r) -> Answer {
    if (r.target == "/throw") throw std::runtime_error("boom");
    if (r.target == "/throw-system") {
      throw boost::system::system_error(EADDRINUSE, boost::system::system_category());
    }
    return Answer{.content_type = "text/plain", .body = r.method + " " + r.body};
  });
  ASSERT_TRUE(started.has_value()) << started.error();
  Server server = std::move(*started);
  // The 200 and 500 requests ask for Connection: close because Exchange reads until the server
  // closes. The 413, 431 and 400 requests do not ask, so they also show that the server hangs up
  // by itself there. The 11-byte body is one over the limit of 10.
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
  // Compared before the next Exchange, which would add a connection to the six made by the table.
  EXPECT_EQ(server.Connections(), std::size(cases));

  // A Boost error's what() ends in "[system:98 at <file>:<line>]"; the answer has the reason alone.
  const std::string reply =
      Exchange(server.Port(), "GET /throw-system HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(reply.ends_with("\r\n\r\nhandler failed: address already in use")) << reply;
  // The second call shows that stopping a stopped server returns normally.
  server.Stop();
  server.Stop();
}

}  // namespace
}  // namespace speakd::cloudsim
