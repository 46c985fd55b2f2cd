// The server's connection handling, through the tests' loopback client on 127.0.0.1.
#include "engine/server.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "support/pattern.h"
#include "support/stderr_capture.h"
#include "test_support.h"

namespace speakd::engine {
namespace {

using testing::Ask;
using testing::Capture;
using testing::Exchange;
using testing::HttpConnection;
using speakd::testing::Pattern;
using testing::SharedServer;

// The first call starts the shared engine, because SharedServer builds it in a function-local
// static; later calls just read the port stored there.
std::uint16_t Port() { return SharedServer().port; }

std::expected<HttpConnection, std::string> Connect() { return HttpConnection::Connect(Port()); }

// Each line in extra_headers must bring its own "\r\n", because the last "\r\n" added here is the
// blank line that ends the header block. Without extra headers, "/" gives "GET / HTTP/1.1\r\nHost:
// test\r\n\r\n".
std::string Get(std::string_view target, std::string_view version = "HTTP/1.1",
                std::string_view extra_headers = "") {
  return "GET " + std::string(target) + " " + std::string(version) + "\r\nHost: test\r\n" +
         std::string(extra_headers) + "\r\n";
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool IsHttpDate(const std::optional<std::string>& v) {
  static const Pattern kDate(
      "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] "
      "GMT");
  return v && kDate.Matches(*v);
}

TEST(Server, PersistenceRules) {
  struct Case {
    std::string_view version;
    std::string_view connection;  // request header value, "" for none
    bool persists;
    // nullopt means the answer must carry no Connection header at all, not an empty one.
    std::optional<std::string_view> answer_connection;
  };
  // HTTP/1.1 persists by default and HTTP/1.0 closes by default, so the server names its choice
  // only where it departs from the version's default: "close" for 1.1, "keep-alive" for 1.0.
  const Case cases[] = {
      {"HTTP/1.1", "", true, std::nullopt},           {"HTTP/1.1", "close", false, "close"},
      {"HTTP/1.1", "keep-alive", true, std::nullopt}, {"HTTP/1.0", "", false, std::nullopt},
      {"HTTP/1.0", "keep-alive", true, "keep-alive"}, {"HTTP/1.0", "close", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " Connection: " + std::string(c.connection));
    auto client = Connect();
    ASSERT_TRUE(client) << client.error();
    // An empty value leaves the header out of the request instead of sending it with nothing after
    // the colon.
    const std::string extra =
        c.connection.empty() ? "" : "Connection: " + std::string(c.connection) + "\r\n";
    const auto r = Exchange(*client, Get("/", c.version, extra));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status_line, std::string(c.version) + " 200 OK");
    EXPECT_EQ(r->body, "ok");
    EXPECT_EQ(r->Header("Connection"), c.answer_connection);
    if (c.persists) {
      // A second answer on the same client proves that the connection stayed open; the missing
      // "close" header alone would not.
      const auto again = Exchange(*client, Get("/", c.version, extra));
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ(again->body, "ok");
    } else {
      EXPECT_TRUE(client->ClosedByPeer());
    }
  }
}

// Several requests on one connection, sent at once or one by one, answered in order.
TEST(Server, RequestsOnOneConnectionAnsweredInOrder) {
  struct Case {
    std::string_view name;
    std::string requests;  // sent at once
    // Sets both the expected order and the number of answers read.
    std::vector<std::string_view> bodies;
  };
  // A body left unread would be taken for the start of the next request: after Content-Length: 5,
  // "hello" would run into "GET /echo?q=2". In the chunked bodies, "3\r\nabc" is one chunk of
  // three bytes and "0\r\n\r\n" ends the body, so the next request starts right behind it.
  const Case cases[] = {
      {"pipelined",
       Get("/echo?q=one") + Get("/echo?q=two") + Get("/echo?q=three"),
       {"one", "two", "three"}},
      // Bodies, with a length or chunked, are read and dropped.
      {"with bodies",
       "GET /echo?q=1 HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"
       "GET /echo?q=2 HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n" +
           Get("/echo?q=3"),
       {"1", "2", "3"}},
      // Other codings may come before the final chunked one, in one field or several.
      {"codings before chunked",
       "GET /echo?q=6 HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, CHUNKED\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n"
       "GET /echo?q=7 HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n"
       "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
           Get("/echo?q=8"),
       {"6", "7", "8"}},
      {"large body",
       "GET /echo?q=4 HTTP/1.1\r\nHost: t\r\nContent-Length: 3000000\r\n\r\n" +
           std::string(3000000, 'z') + Get("/echo?q=5"),
       {"4", "5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Connect();
    ASSERT_TRUE(client) << client.error();
    // All requests go out before the first answer is read, so the server meets later requests
    // while it is still busy with earlier ones.
    ASSERT_TRUE(client->Send(c.requests));
    for (const std::string_view body : c.bodies) {
      const auto r = client->Receive();
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->body, body);
    }
  }
}

TEST(Server, BodyFramingAndHeaders) {
  struct Case {
    std::size_t size;
    std::string_view version;
    bool chunked;
    // Whether Content-Length must be present. With chunked also false, only the close marks the
    // end of the body.
    bool length;
  };
  // The switch lies between 2048 and 2049 bytes: at 2048 the answer still has a Content-Length,
  // and one byte more makes it chunked under HTTP/1.1. An empty body still states its length, 0.
  const Case cases[] = {
      {0, "HTTP/1.1", false, true},      {2, "HTTP/1.1", false, true},
      {2048, "HTTP/1.1", false, true},   {2049, "HTTP/1.1", true, false},
      {100000, "HTTP/1.1", true, false}, {2048, "HTTP/1.0", false, true},
      {2049, "HTTP/1.0", false, false},  // no chunking in 1.0: the close ends the body
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + std::string(c.version));
    const auto r = Ask(Get("/size?n=" + std::to_string(c.size), c.version));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status_line, std::string(c.version) + " 200 OK");
    EXPECT_EQ(r->chunked, c.chunked);
    EXPECT_EQ(r->Header("Content-Length").has_value(), c.length);
    if (c.length) {
      EXPECT_EQ(r->Header("Content-Length"), std::to_string(c.size));
    }
    // Compared without the chunk framing, so the same check holds for all three ways of ending a
    // body.
    EXPECT_EQ(r->body, std::string(c.size, 'x'));
    EXPECT_TRUE(IsHttpDate(r->Header("Date"))) << r->Header("Date").value_or("(none)");
  }
  // The success answer of the service's route: its type derived from the body.
  const auto r = Ask(Get("/"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->Header("Content-Length"), "2");
}

TEST(Server, MalformedRequestsGet400AndClose) {
  struct Case {
    std::string request;
    std::string body;  // the answer's body
  };
  const std::string marker = "/malformed-marker";
  std::vector<Case> cases = {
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
  // A body framed by anything but a final chunked coding: what follows the header block must not
  // be served as a request of its own.
  const std::string smuggled = "GET " + marker + " HTTP/1.1\r\nHost: a\r\n\r\n";
  // chunked takes no parameters, so a coding with them is not chunked either.
  for (const std::string te : {"gzip", "xchunked", "chunked, gzip", "chunked, chunked", "",
                               "identity", "chunked;x=1", "gzip, chunked;x"}) {
    cases.push_back({"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: " + te + "\r\n\r\n" +
                         smuggled,
                     "400 Bad Request: unsupported transfer encoding"});
  }
  cases.push_back({"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
                   "Transfer-Encoding: gzip\r\n\r\n" +
                       smuggled,
                   ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto client = Connect();
    ASSERT_TRUE(client) << client.error();
    const auto r = Exchange(*client, c.request);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(IsHttpDate(r->Header("Date")));
    if (c.body.empty()) {
      EXPECT_TRUE(r->body.starts_with("400 Bad Request")) << r->body;
    } else {
      EXPECT_EQ(r->body, c.body);
    }
    EXPECT_TRUE(client->ClosedByPeer());
  }
  // HTTP/1.0 needs no Host.
  const auto r = Ask("GET / HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);

  // None of them reached routing, so none was logged.
  ASSERT_TRUE(Ask(Get("/echo?q=after-malformed")));
  ASSERT_FALSE(SharedServer().console.WaitForOutLine("q=after-malformed").empty());
  EXPECT_EQ(SharedServer().console.Out().find(marker), std::string::npos);
}

TEST(Server, HeaderBlockLimit) {
  // Request line and headers up to 1 MiB + 4096 bytes are read; beyond that 431 and close.
  const auto request_of_size = [](std::size_t total) {
    const std::string start = "GET / HTTP/1.1\r\nHost: test\r\nX-Big: ";
    const std::string end = "\r\n\r\n";
    // The filler makes the request exactly total bytes long: start has 35 bytes and end has 4, so
    // a total of 100 takes 61 of 'a'. A total below 39 would wrap the unsigned subtraction.
    return start + std::string(total - start.size() - end.size(), 'a') + end;
  };
  {
    const auto r = Ask(request_of_size(kMaxHeaderBytes - 16));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
  }
  {
    auto client = Connect();
    ASSERT_TRUE(client) << client.error();
    // The send may be cut short by the close.
    static_cast<void>(client->Send(request_of_size(kMaxHeaderBytes + 4096)));
    // Send and Receive are called apart because Exchange gives up when the send fails, and here an
    // answer may be waiting even then.
    const auto r = client->Receive();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status_line, "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_EQ(r->body, "431 Request Header Fields Too Large");
    EXPECT_TRUE(IsHttpDate(r->Header("Date")));
    EXPECT_TRUE(client->ClosedByPeer());
  }
  {
    // Headers that never end: answered as soon as the limit is passed.
    auto client = Connect();
    ASSERT_TRUE(client) << client.error();
    const std::string line = "X-Endless: " + std::string(1000, 'b') + "\r\n";
    ASSERT_TRUE(client->Send("GET / HTTP/1.1\r\nHost: test\r\n"));
    // Each pass adds 1013 bytes, and the loop ends only once more than kMaxHeaderBytes has gone
    // out. No blank line is ever sent, so the 431 can't depend on seeing the end of the headers. A
    // failed send means the server may already have answered and closed.
    for (std::size_t sent = 0; sent <= kMaxHeaderBytes + line.size(); sent += line.size()) {
      if (!client->Send(line)) break;
    }
    const auto r = client->Receive();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 431);
  }
}

TEST(Server, ExpectContinueGetsContinueFirst) {
  auto client = Connect();
  ASSERT_TRUE(client) << client.error();
  // The body is held back here, so the interim answer has to come from the headers alone.
  const auto cont = Exchange(
      *client,
      "GET /echo?q=c HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_TRUE(cont) << cont.error();
  EXPECT_EQ(cont->status_line, "HTTP/1.1 100 Continue");
  // Sends just the four bytes announced by Content-Length; the final answer follows on the same
  // connection.
  const auto r = Exchange(*client, "body");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "c");
}

TEST(Server, BadInputNeverDisturbsOtherConnections) {
  // Opened before any junk and used again after each round, so damage done by another connection
  // would show up here.
  auto steady = Connect();
  ASSERT_TRUE(steady) << steady.error();
  std::mt19937 random(20240307);  // fixed seed: the same junk every run
  // The escapes decode to one three-byte UTF-8 character, and X-Note carries raw bytes outside
  // ASCII, including 0xFF, which is never valid UTF-8.
  const std::string valid = Get("/echo?q=%E4%BD%A0", "HTTP/1.1", "X-Note: caf\xc3\xa9 \xff\r\n");
  for (int round = 0; round < 60; ++round) {
    {
      // Random bytes, a truncated request, or a valid request with junk appended.
      auto junk = Connect();
      ASSERT_TRUE(junk) << junk.error();
      std::string bytes;
      // Sixty rounds give each kind of junk twenty turns.
      switch (round % 3) {
        case 0:
          bytes.resize(random() % 4096);
          for (char& b : bytes) b = static_cast<char>(random());
          break;
        case 1:
          // The length is at most one byte short of the whole, so the request is never complete;
          // it may also be empty.
          bytes = valid.substr(0, random() % valid.size());
          break;
        case 2:
          bytes = valid;
          for (int i = 0; i < 64; ++i) bytes += static_cast<char>(random());
          break;
      }
      static_cast<void>(junk->Send(bytes));
      // Signals the end of input. Without it the server could go on waiting for the rest of a
      // truncated request.
      junk->ShutdownWrite();
      // Whatever the answer, the server ends the connection once the input has ended.
      EXPECT_TRUE(junk->ReadToClose()) << "round " << round;
    }
    const auto r = Exchange(*steady, Get("/echo?q=" + std::to_string(round)));
    ASSERT_TRUE(r) << "round " << round << ": " << r.error();
    EXPECT_EQ(r->body, std::to_string(round));
  }
}

TEST(Server, InvalidUtf8IsServedAndLoggedEscaped) {
  auto client = Connect();
  ASSERT_TRUE(client) << client.error();
  // Neither the path nor the headers are valid UTF-8, yet the request is well-formed HTTP, so it
  // gets the 404 of an unknown route and not a 400.
  const auto r =
      Exchange(*client, Get("/\xff\xfe-utf8?q=\xc3\x28", "HTTP/1.1",
                            "X-Forwarded-For: \xff\xfe\r\nUser-Agent: \xed\xa0\x80\r\n"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 404);
  // Waits on a plain ASCII piece of the path, which escaping leaves as it is.
  const std::string line = SharedServer().console.WaitForOutLine("-utf8?");
  // In "\xc3\x28" only the first byte is escaped: 0x28 is "(", a printable character that stands
  // for itself. The needle's newline shows that the quoted target ends the line.
  EXPECT_NE(line.find("\"/\\xff\\xfe-utf8?q=\\xc3(\"\n"), std::string::npos) << line;
  // The escape becomes the single byte 0xFF and comes back unchanged in the body; only the log is
  // escaped.
  const auto echo = Exchange(*client, Get("/echo?q=%ff"));
  ASSERT_TRUE(echo) << echo.error();
  EXPECT_EQ(echo->body, "\xff");
}

TEST(Server, ListenErrors) {
  Server server([](const Request&) { return Response{}; }, [](std::string_view) {});
  const std::string in_use = "127.0.0.1:" + std::to_string(Port());
  // The message repeats the whole address first, then names the part at fault: ":99999" is
  // reported as address 99999, being above 65535. An IPv6 host needs brackets, or its colons can't
  // be told from the one before the port.
  const std::pair<std::string, std::string> cases[] = {
      {"8080", "listen tcp 8080: address 8080: missing port in address"},
      {"::1:80", "listen tcp ::1:80: address ::1:80: too many colons in address"},
      {"[::1:80", "listen tcp [::1:80: address [::1:80: missing ']' in address"},
      {":99999", "listen tcp :99999: address 99999: invalid port"},
      {":8x", "listen tcp :8x: address 8x: invalid port"},
      {in_use, "listen tcp " + in_use + ": bind: address already in use"},
  };
  for (const auto& [addr, error] : cases) {
    const auto listening = server.Listen(addr);
    ASSERT_FALSE(listening) << addr;
    EXPECT_EQ(listening.error(), error);
  }
  // After nothing but failed Listen calls, Serve must return an error at once instead of blocking.
  const auto served = server.Serve();
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error(), "http: Serve called before Listen");
}

TEST(Server, EmptyHostListensOnIpv4AndIpv6) {
  // Being static, the pointer can be used in the thread's lambda below without a capture, and it
  // stays valid after the test returns.
  static Server* const server = [] {
    auto* s = new Server(  // lives as long as its connection threads: to the end
        [](const Request& r) {
          Response res;
          // Sends back the peer address as the server recorded it, so the client can check its
          // form.
          res.body = r.peer;
          return res;
        },
        [](std::string_view) {});
    return s;
  }();
  // Port 0 lets the system pick a free port, which Port() reports afterwards; so Listen has to
  // come first.
  const auto listening = server->Listen(":0");
  ASSERT_TRUE(listening) << listening.error();
  std::thread([] { static_cast<void>(server->Serve()); }).detach();
  auto v4 = HttpConnection::Connect(server->Port());
  ASSERT_TRUE(v4) << v4.error();
  const auto r4 = Exchange(*v4, Get("/"));
  ASSERT_TRUE(r4) << r4.error();
  EXPECT_EQ(r4->body, "127.0.0.1");  // not "::ffff:127.0.0.1"

  auto v6 = HttpConnection::Connect(server->Port(), HttpConnection::Family::kV6);
  // By now the IPv4 checks have run; only the IPv6 half is skipped on a machine without it.
  if (!v6) GTEST_SKIP() << "no IPv6 loopback here: " << v6.error();
  const auto r6 = Exchange(*v6, Get("/"));
  ASSERT_TRUE(r6) << r6.error();
  EXPECT_EQ(r6->body, "::1");
}

TEST(Server, AFailureThatEscapesTheServeFunctionClosesTheConnectionWithOneLine) {
  static Capture* const console = new Capture;
  static Server* const server = new Server(  // lives as long as its connection threads
      [](const Request&) -> Response { throw std::runtime_error("boom\nand more"); },
      console->MakeOptions(true).err);
  const auto listening = server->Listen("127.0.0.1:0");
  ASSERT_TRUE(listening) << listening.error();
  std::thread([] { static_cast<void>(server->Serve()); }).detach();
  auto client = HttpConnection::Connect(server->Port());
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE(client->Send(Get("/")));
  EXPECT_TRUE(client->ClosedByPeer());
  ASSERT_TRUE(console->WaitForErr("\n"));
  EXPECT_EQ(console->Err(), "http: connection closed after an unexpected error: boom and more\n");
}

// Counts the records a capture holds: each is one "record: " line.
std::size_t Records(Capture& console, std::string_view message) {
  const std::string line = "record: " + std::string(message) + "\n";
  std::size_t n = 0;
  const std::string err = console.Err();
  for (std::size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++n;
  return n;
}

Options WithRecords(Capture& console, Limits limits) {
  Options o = console.MakeOptions(true);
  o.record = [err = o.err](std::string_view m) { err("record: " + std::string(m) + "\n"); };
  o.limits = limits;
  return o;
}

TEST(Server, ConnectionsBeyondTheCapAreClosedWithOneRecordPerBurst) {
  static Capture* const console = new Capture;
  static Engine* const engine =  // lives as long as its connection threads
      new Engine(WithRecords(*console, {.max_connections = 3}));
  ASSERT_TRUE(engine->GET("/", "test.ok", [](Context& c) { c.String(200, "ok"); }));
  ASSERT_TRUE(engine->Listen("127.0.0.1:0"));
  std::thread([] { static_cast<void>(engine->Serve()); }).detach();
  const auto connect = [] { return HttpConnection::Connect(engine->Port()); };
  const std::string_view at_cap =
      "http: connection cap reached (3 open): new connections are closed until one ends";

  // Two idle connections, and a caller within the cap is served; connections are accepted in
  // order, so once it is, the idle ones count.
  auto idle1 = connect(), idle2 = connect(), caller = connect();
  ASSERT_TRUE(idle1 && idle2 && caller);
  const auto served = caller->Get("/");
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(served->body, "ok");
  EXPECT_EQ(Records(*console, at_cap), 0u);

  // Beyond the cap: closed at once, one record for them all.
  for (int i = 0; i < 5; ++i) {
    auto over = connect();
    ASSERT_TRUE(over) << over.error();
    static_cast<void>(over->SendGet("/"));
    EXPECT_TRUE(over->ClosedByPeer()) << i;
  }
  EXPECT_EQ(Records(*console, at_cap), 1u);

  // The idle ones are still served: the cap closes no connection it has taken.
  const auto still = idle1->Get("/");
  ASSERT_TRUE(still) << still.error();
  EXPECT_EQ(still->status, 200);

  // Once one has gone, a caller is served again (its thread may take a moment to end)...
  caller->Close();
  bool served_again = false;
  for (int attempt = 0; attempt < 200 && !served_again; ++attempt) {
    auto next = connect();
    ASSERT_TRUE(next) << next.error();
    const auto r = next->Get("/", std::chrono::milliseconds(500));
    served_again = r.has_value() && r->status == 200;
    if (served_again) {
      caller = std::move(next);  // and stays open: the cap is reached again
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_TRUE(served_again);
  EXPECT_EQ(Records(*console, at_cap), 1u);

  // ...and the next burst has a record of its own.
  auto over = connect();
  ASSERT_TRUE(over) << over.error();
  EXPECT_TRUE(over->ClosedByPeer());
  EXPECT_EQ(Records(*console, at_cap), 2u);
}

TEST(Server, WithoutARecordWriterTheEngineWritesLogRecords) {
  log::SetLayoutForTesting(log::Layout::kPlain);
  speakd::testing::StderrCapture captured;
  static Capture* const console = new Capture;
  Options options = console->MakeOptions(true);
  options.limits.max_connections = 1;
  static Engine* const engine = new Engine(std::move(options));  // lives as long as its threads
  ASSERT_TRUE(engine->Listen("127.0.0.1:0"));
  std::thread([] { static_cast<void>(engine->Serve()); }).detach();
  auto held = HttpConnection::Connect(engine->Port());
  ASSERT_TRUE(held) << held.error();
  const auto r = held->Get("/");  // once answered, it is the one open connection
  ASSERT_TRUE(r) << r.error();
  auto over = HttpConnection::Connect(engine->Port());
  ASSERT_TRUE(over) << over.error();
  EXPECT_TRUE(over->ClosedByPeer());
  static const Pattern kRecord(
      "time=\"[^\"]+\" level=error msg=\"http: connection cap reached \\(1 open\\): new "
      "connections are closed until one ends\"\n");
  const std::string text = captured.Take();
  EXPECT_TRUE(kRecord.Matches(text)) << text;
  log::SetLayoutForTesting(log::Layout::kUndecided);
}

TEST(Server, HeadsBeyondTheSharedBudgetGet431) {
  // A head of 600 KiB holds at least that much buffer (and the buffer at most twice that): the
  // budget of 1 MiB holds one of those, never two.
  static Capture* const console = new Capture;
  static Server* const server = new Server(  // lives as long as its connection threads
      [](const Request&) {
        Response r;
        r.body = "ok";
        return r;
      },
      console->MakeOptions(true).err, {}, {.head_budget = 1024 * 1024});
  ASSERT_TRUE(server->Listen("127.0.0.1:0"));
  std::thread([] { static_cast<void>(server->Serve()); }).detach();

  const std::string start =
      "GET / HTTP/1.1\r\nHost: test\r\nX-Big: " + std::string(600 * 1024, 'a');
  std::vector<HttpConnection> heads;
  for (int i = 0; i < 3; ++i) {
    auto c = HttpConnection::Connect(server->Port());
    ASSERT_TRUE(c) << c.error();
    static_cast<void>(c->Send(start));  // may be cut short by the answer's close
    heads.push_back(std::move(*c));
  }
  // Every head left unfinished grows to its full buffer, so all but one are refused, whatever
  // the order in which the server read them.
  std::vector<bool> refused(heads.size(), false);
  std::size_t refusals = 0;
  const auto deadline = std::chrono::steady_clock::now() + testing::kDefaultWait;
  while (refusals < heads.size() - 1 && std::chrono::steady_clock::now() < deadline) {
    for (std::size_t i = 0; i < heads.size(); ++i) {
      if (refused[i]) continue;
      const auto r = heads[i].Receive(std::chrono::milliseconds(20));
      if (!r) continue;
      EXPECT_EQ(r->status_line, "HTTP/1.1 431 Request Header Fields Too Large");
      EXPECT_EQ(r->body, "431 Request Header Fields Too Large");
      EXPECT_TRUE(heads[i].ClosedByPeer());
      refused[i] = true;
      ++refusals;
    }
  }
  ASSERT_EQ(refusals, heads.size() - 1);
  // The one left is served once it ends, and so is a new caller: the budget came back.
  for (std::size_t i = 0; i < heads.size(); ++i) {
    if (refused[i]) continue;
    ASSERT_TRUE(heads[i].Send("\r\n\r\n"));
    const auto r = heads[i].Receive();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, "ok");
  }
  for (int i = 0; i < 2; ++i) {
    auto c = HttpConnection::Connect(server->Port());
    ASSERT_TRUE(c) << c.error();
    const auto r = Exchange(*c, start + "\r\n\r\n");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_EQ(console->Err(), "");
}

}  // namespace
}  // namespace speakd::engine
