// The server's connection handling, through raw sockets on 127.0.0.1.
#include "engine/server.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "engine/test_support.h"

namespace speakd::engine {
namespace {

using testing::Client;
using testing::SharedServer;

std::uint16_t Port() { return SharedServer().port; }

std::string Get(std::string_view target, std::string_view version = "HTTP/1.1",
                std::string_view extra_headers = "") {
  return "GET " + std::string(target) + " " + std::string(version) + "\r\nHost: test\r\n" +
         std::string(extra_headers) + "\r\n";
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool IsHttpDate(const std::optional<std::string>& v) {
  static const std::regex kDate(
      "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] "
      "GMT");
  return v && std::regex_match(*v, kDate);
}

TEST(Server, PersistenceRules) {
  struct Case {
    std::string_view version;
    std::string_view connection;  // request header value, "" for none
    bool persists;
    std::optional<std::string_view> answer_connection;
  };
  const Case cases[] = {
      {"HTTP/1.1", "", true, std::nullopt},           {"HTTP/1.1", "close", false, "close"},
      {"HTTP/1.1", "keep-alive", true, std::nullopt}, {"HTTP/1.0", "", false, std::nullopt},
      {"HTTP/1.0", "keep-alive", true, "keep-alive"}, {"HTTP/1.0", "close", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " Connection: " + std::string(c.connection));
    Client client(Port());
    ASSERT_TRUE(client.connected());
    const std::string extra =
        c.connection.empty() ? "" : "Connection: " + std::string(c.connection) + "\r\n";
    ASSERT_TRUE(client.Send(Get("/", c.version, extra)));
    const auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, std::string(c.version) + " 200 OK");
    EXPECT_EQ(r->body, "ok");
    EXPECT_EQ(r->Header("Connection"), c.answer_connection);
    if (c.persists) {
      ASSERT_TRUE(client.Send(Get("/", c.version, extra)));
      const auto again = client.Read();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->body, "ok");
    } else {
      EXPECT_TRUE(client.ClosedByPeer());
    }
  }
}

TEST(Server, PipelinedRequestsAnsweredInOrder) {
  Client client(Port());
  ASSERT_TRUE(client.Send(Get("/echo?q=one") + Get("/echo?q=two") + Get("/echo?q=three")));
  for (const std::string_view body : {"one", "two", "three"}) {
    const auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, body);
  }
}

TEST(Server, SuccessAnswerHeaders) {
  Client client(Port());
  ASSERT_TRUE(client.Send(Get("/")));
  const auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->Header("Content-Length"), "2");
  EXPECT_TRUE(IsHttpDate(r->Header("Date"))) << r->Header("Date").value_or("(none)");
  EXPECT_EQ(r->body, "ok");
}

TEST(Server, ChunksBodiesLongerThan2048Bytes) {
  struct Case {
    std::size_t size;
    std::string_view version;
    bool chunked;
    bool length;
  };
  const Case cases[] = {
      {0, "HTTP/1.1", false, true},
      {2048, "HTTP/1.1", false, true},
      {2049, "HTTP/1.1", true, false},
      {100000, "HTTP/1.1", true, false},
      {2048, "HTTP/1.0", false, true},
      {2049, "HTTP/1.0", false, false},  // no chunking in 1.0: the close ends the body
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + std::string(c.version));
    Client client(Port());
    ASSERT_TRUE(client.Send(Get("/size?n=" + std::to_string(c.size), c.version)));
    const auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->chunked, c.chunked);
    EXPECT_EQ(r->Header("Content-Length").has_value(), c.length);
    if (c.length) {
      EXPECT_EQ(r->Header("Content-Length"), std::to_string(c.size));
    }
    EXPECT_EQ(r->body, std::string(c.size, 'x'));
    EXPECT_TRUE(IsHttpDate(r->Header("Date")));
  }
}

TEST(Server, MalformedRequestsGet400AndClose) {
  struct Case {
    std::string request;
    std::string body;  // the answer's body
  };
  const std::string marker = "/malformed-marker";
  const Case cases[] = {
      {"GET " + marker + " HTTP/1.1\r\n\r\n", "400 Bad Request: missing required Host header"},
      {"GET " + marker + " HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       "400 Bad Request: too many Host headers"},
      {"GET " + marker + "%zz HTTP/1.1\r\nHost: a\r\n\r\n",
       "400 Bad Request: malformed request target"},
      {"GET " + marker + " HTTP/2.0\r\nHost: a\r\n\r\n", ""},
      {"GARBAGE\r\n\r\n", ""},
      {"GET " + marker + " HTTP/1.1\r\nBad Header\r\n\r\n", ""},
      {"GET /a b HTTP/1.1\r\nHost: a\r\n\r\n", ""},
      {"GET " + marker + " HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n", ""},
      {"GET " + marker + " HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Client client(Port());
    ASSERT_TRUE(client.Send(c.request));
    const auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(IsHttpDate(r->Header("Date")));
    if (c.body.empty()) {
      EXPECT_TRUE(r->body.starts_with("400 Bad Request")) << r->body;
    } else {
      EXPECT_EQ(r->body, c.body);
    }
    EXPECT_TRUE(client.ClosedByPeer());
  }
  // HTTP/1.0 needs no Host.
  Client client(Port());
  ASSERT_TRUE(client.Send("GET / HTTP/1.0\r\n\r\n"));
  const auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  // None of them reached routing, so none was logged.
  Client after(Port());
  ASSERT_TRUE(after.Send(Get("/echo?q=after-malformed")));
  ASSERT_TRUE(after.Read());
  ASSERT_FALSE(SharedServer().console.WaitForOutLine("q=after-malformed").empty());
  EXPECT_EQ(SharedServer().console.Out().find(marker), std::string::npos);
}

TEST(Server, HeaderBlockLimit) {
  // Request line and headers up to 1 MiB + 4096 bytes are read; beyond that 431 and close.
  const auto request_of_size = [](std::size_t total) {
    const std::string start = "GET / HTTP/1.1\r\nHost: test\r\nX-Big: ";
    const std::string end = "\r\n\r\n";
    return start + std::string(total - start.size() - end.size(), 'a') + end;
  };
  {
    Client client(Port());
    ASSERT_TRUE(client.Send(request_of_size(kMaxHeaderBytes - 16)));
    const auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  {
    Client client(Port());
    client.Send(request_of_size(kMaxHeaderBytes + 4096));  // may be cut short by the close
    const auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_EQ(r->body, "431 Request Header Fields Too Large");
    EXPECT_TRUE(IsHttpDate(r->Header("Date")));
    EXPECT_TRUE(client.ClosedByPeer());
  }
  {
    // Headers that never end: answered as soon as the limit is passed.
    Client client(Port());
    const std::string line = "X-Endless: " + std::string(1000, 'b') + "\r\n";
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: test\r\n"));
    for (std::size_t sent = 0; sent <= kMaxHeaderBytes + line.size(); sent += line.size()) {
      if (!client.Send(line)) break;
    }
    const auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
  }
}

TEST(Server, RequestBodiesAreReadAndDropped) {
  Client client(Port());
  // A body with a length, a chunked body, then a plain request: all answered on one connection.
  ASSERT_TRUE(client.Send("GET /echo?q=1 HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"));
  ASSERT_TRUE(
      client.Send("GET /echo?q=2 HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "3\r\nabc\r\n0\r\n\r\n"));
  ASSERT_TRUE(client.Send(Get("/echo?q=3")));
  for (const std::string_view body : {"1", "2", "3"}) {
    const auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, body);
  }
  // A large body too.
  ASSERT_TRUE(client.Send("GET /echo?q=4 HTTP/1.1\r\nHost: t\r\nContent-Length: 3000000\r\n\r\n" +
                          std::string(3000000, 'z')));
  const auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "4");
}

TEST(Server, ExpectContinueGetsContinueFirst) {
  Client client(Port());
  ASSERT_TRUE(client.Send(
      "GET /echo?q=c HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  const auto cont = client.Read();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status_line, "HTTP/1.1 100 Continue");
  ASSERT_TRUE(client.Send("body"));
  const auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "c");
}

TEST(Server, BadInputNeverDisturbsOtherConnections) {
  Client steady(Port());
  ASSERT_TRUE(steady.connected());
  std::mt19937 random(20240307);  // fixed seed: the same junk every run
  const std::string valid = Get("/echo?q=%E4%BD%A0", "HTTP/1.1", "X-Note: caf\xc3\xa9 \xff\r\n");
  for (int round = 0; round < 60; ++round) {
    {
      // Random bytes, a truncated request, or a valid request with junk appended.
      Client junk(Port());
      std::string bytes;
      switch (round % 3) {
        case 0:
          bytes.resize(random() % 4096);
          for (char& b : bytes) b = static_cast<char>(random());
          break;
        case 1:
          bytes = valid.substr(0, random() % valid.size());
          break;
        case 2:
          bytes = valid;
          for (int i = 0; i < 64; ++i) bytes += static_cast<char>(random());
          break;
      }
      junk.Send(bytes);
      junk.ShutdownWrite();
      // Whatever the answer, the server ends the connection (or answers and waits for more).
      while (junk.Read()) {
      }
    }
    ASSERT_TRUE(steady.Send(Get("/echo?q=" + std::to_string(round))));
    const auto r = steady.Read();
    ASSERT_TRUE(r) << "round " << round;
    EXPECT_EQ(r->body, std::to_string(round));
  }
}

TEST(Server, InvalidUtf8IsServedAndLoggedEscaped) {
  Client client(Port());
  ASSERT_TRUE(client.Send(Get("/\xff\xfe-utf8?q=\xc3\x28", "HTTP/1.1",
                              "X-Forwarded-For: \xff\xfe\r\nUser-Agent: \xed\xa0\x80\r\n")));
  const auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  const std::string line = SharedServer().console.WaitForOutLine("-utf8?");
  EXPECT_NE(line.find("\"/\\xff\\xfe-utf8?q=\\xc3(\"\n"), std::string::npos) << line;
  ASSERT_TRUE(client.Send(Get("/echo?q=%ff")));
  const auto echo = client.Read();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->body, "\xff");
}

TEST(Server, ListenErrors) {
  Server server([](const Request&) { return Response{}; }, [](std::string_view) {});
  EXPECT_EQ(server.Listen("8080"), "listen tcp 8080: address 8080: missing port in address");
  EXPECT_EQ(server.Listen("::1:80"),
            "listen tcp ::1:80: address ::1:80: too many colons in address");
  EXPECT_EQ(server.Listen(":99999"), "listen tcp :99999: address 99999: invalid port");
  const std::string in_use = "127.0.0.1:" + std::to_string(Port());
  EXPECT_EQ(server.Listen(in_use), "listen tcp " + in_use + ": bind: address already in use");
  EXPECT_EQ(server.Serve(), "http: Serve called before Listen");
}

TEST(Server, EmptyHostListensOnIpv4AndIpv6) {
  static Server* const server = [] {
    auto* s = new Server(  // lives as long as its connection threads: to the end
        [](const Request& r) {
          Response res;
          res.body = r.peer;
          return res;
        },
        [](std::string_view) {});
    return s;
  }();
  ASSERT_EQ(server->Listen(":0"), "");
  std::thread([] { server->Serve(); }).detach();
  Client v4(server->Port());
  ASSERT_TRUE(v4.connected());
  ASSERT_TRUE(v4.Send(Get("/")));
  const auto r4 = v4.Read();
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->body, "127.0.0.1");  // not "::ffff:127.0.0.1"

  Client v6(server->Port(), true);
  if (!v6.connected()) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_TRUE(v6.Send(Get("/")));
  const auto r6 = v6.Read();
  ASSERT_TRUE(r6);
  EXPECT_EQ(r6->body, "::1");
}

}  // namespace
}  // namespace speakd::engine
