// Routing, the layers and the console output of the engine: Dispatch directly where the wire does
// not matter, raw sockets on 127.0.0.1 where it does.
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <regex>

#include "engine/console.h"
#include "engine/test_support.h"
#include "engine/uri.h"

namespace speakd::engine {
namespace {

using testing::Capture;
using testing::Client;
using testing::SharedServer;

Request MakeRequest(std::string method, std::string target, Headers headers = {{"Host", "t"}}) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  r.peer = "127.0.0.1";
  const auto t = ParseTarget(r.target);
  EXPECT_TRUE(t) << r.target;
  r.path = t->path;
  r.raw_path = t->raw_path;
  r.raw_query = t->raw_query;
  return r;
}

// A release-mode engine with GET "/" answering "ok", its console captured.
struct Small {
  Capture console;
  Engine engine{console.MakeOptions(true)};
  Small() {
    engine.GET("/", "test.ok", [](Context& c) { c.String(200, "ok"); });
  }
};

TEST(Routing, ExactPathAndMethodElse404) {
  Small s;
  s.engine.GET("/x", "test.x", [](Context& c) { c.String(200, "x"); });
  struct Case {
    std::string_view method, target;
    int status;
    std::string_view body;
  };
  const Case cases[] = {
      {"GET", "/", 200, "ok"},
      {"GET", "/?q=1", 200, "ok"},
      {"GET", "/x", 200, "x"},
      {"GET", "/%78", 200, "x"},  // matched on the decoded path
      {"GET", "/X", 404, "404 page not found"},
      {"GET", "/x/y", 404, "404 page not found"},
      {"GET", "///", 404, "404 page not found"},
      {"GET", "/./", 404, "404 page not found"},  // no path cleaning
      {"GET", "http://example.test/x", 200, "x"},
      {"HEAD", "/", 404, "404 page not found"},  // never 405
      {"POST", "/", 404, "404 page not found"},
      {"get", "/", 404, "404 page not found"},
      {"POST", "//", 404, "404 page not found"},  // no POST routes: nothing to redirect to
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    const Response r = s.engine.Dispatch(MakeRequest(std::string(c.method), std::string(c.target)));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 404) {
      EXPECT_EQ(FindHeader(r.headers, "Content-Type"), "text/plain");
    }
  }
}

TEST(Routing, TrailingSlashRedirectsAreNotLogged) {
  Small s;
  s.engine.GET("/dir/", "test.dir", [](Context&) {});
  s.engine.GET("/file", "test.file", [](Context&) {});
  s.engine.Handle("PUT", "/put", "test.put", [](Context&) {});
  struct Case {
    std::string_view method, target;
    int status;
    std::string_view location;
  };
  const Case cases[] = {
      {"GET", "//", 301, "/"},
      {"GET", "//?q=a+b&x", 301, "/?q=a+b&x"},
      {"GET", "/dir", 301, "/dir/"},
      {"GET", "/file/", 301, "/file"},
      {"GET", "/fil%65%2F", 301, "/fil%65"},
      {"PUT", "/put/", 307, "/put"},
      {"GET", "http://example.test", 301, "/"},  // an empty path
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    const Response r = s.engine.Dispatch(MakeRequest(std::string(c.method), std::string(c.target)));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(FindHeader(r.headers, "Location"), c.location);
    EXPECT_FALSE(r.on_sent);
  }
  EXPECT_EQ(s.console.Out(), "");
}

TEST(Context, AnswerRecording) {
  Small s;
  s.engine.GET("/status-then-string", "t", [](Context& c) {
    c.Status(404);
    c.String(202, "a");  // the status can change until the body is written
    c.String(500, "b");  // then it is fixed
    c.Status(503);
  });
  s.engine.GET("/plain-error", "t", [](Context& c) { c.PlainError(500, "it failed"); });
  s.engine.GET("/typed", "t", [](Context& c) {
    c.Header("Content-Type", "audio/mpeg");
    c.String(200, std::string("\x00\x01", 2));
  });
  s.engine.GET("/binary", "t", [](Context& c) { c.String(200, std::string("\x00\x01", 2)); });
  s.engine.GET("/empty", "t", [](Context&) {});
  s.engine.GET("/header-removed", "t", [](Context& c) {
    c.Header("X-A", "1");
    c.Header("x-a", "");
  });

  Response r = s.engine.Dispatch(MakeRequest("GET", "/status-then-string"));
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "ab");
  EXPECT_EQ(FindHeader(r.headers, "Content-Type"), "text/plain; charset=utf-8");

  r = s.engine.Dispatch(MakeRequest("GET", "/plain-error"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "it failed\n");
  EXPECT_EQ(r.headers, (Headers{{"Content-Type", "text/plain; charset=utf-8"},
                                {"X-Content-Type-Options", "nosniff"}}));

  r = s.engine.Dispatch(MakeRequest("GET", "/typed"));
  EXPECT_EQ(r.headers, (Headers{{"Content-Type", "audio/mpeg"}}));
  r = s.engine.Dispatch(MakeRequest("GET", "/binary"));
  EXPECT_EQ(FindHeader(r.headers, "Content-Type"), "application/octet-stream");
  r = s.engine.Dispatch(MakeRequest("GET", "/empty"));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.headers.empty());  // no body, no derived type
  r = s.engine.Dispatch(MakeRequest("GET", "/header-removed"));
  EXPECT_TRUE(r.headers.empty());
}

TEST(Context, RequestAccess) {
  Small s;
  std::string seen;
  s.engine.GET("/read", "t", [&](Context& c) {
    seen = c.Query("q") + "|" + c.GetQuery("missing").value_or("(none)") + "|" +
           std::string(c.GetHeader("x-token")) + "|" + c.ClientIP() + "|" + std::string(c.Path());
  });
  s.engine.Dispatch(MakeRequest("GET", "/read?q=a+%41;q=2", {{"X-Token", "t1"}}));
  EXPECT_EQ(seen, "a A|(none)|t1|127.0.0.1|/read");
}

TEST(Recovery, ThrowingHandlerGets500AndFaultReport) {
  Capture console;
  Engine engine(console.MakeOptions(false));  // debug mode: the report shows the request
  engine.GET("/panic", "t", [](Context& c) {
    c.Header("X-Before", "1");
    throw std::runtime_error("boom");
  });
  engine.GET("/late", "t", [](Context& c) {
    c.String(201, "partial");
    throw 42;  // not a std::exception
  });
  engine.GET("/bad-status", "t", [](Context& c) { c.String(42, "x"); });

  Response r = engine.Dispatch(
      MakeRequest("GET", "/panic?q=1", {{"Host", "t"}, {"Authorization", "Bearer secret-token"}}));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  ASSERT_TRUE(r.on_sent);
  r.on_sent();  // the request-log line is still written
  EXPECT_NE(console.Out().find("| 500 |"), std::string::npos) << console.Out();

  const std::string err = console.Err();
  static const std::regex kReport(
      "\n\n\x1b\\[31m[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} \\[Recovery\\] "
      "[0-9]{4}/[0-9]{2}/[0-9]{2} "
      "- [0-9:]{8} panic recovered:\n"
      "GET /panic\\?q=1 HTTP/1.1\r\nHost: t\r\nAuthorization: \\*\r\n\r\n\n"
      "boom\n"
      "(.+\n)+"  // the stack trace
      "\x1b\\[0m\n");
  EXPECT_TRUE(std::regex_match(err, kReport)) << err;
  EXPECT_EQ(err.find("secret-token"), std::string::npos);

  // An answer written before the exception stands.
  r = engine.Dispatch(MakeRequest("GET", "/late"));
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "partial");
  EXPECT_NE(console.Err().find("\nunknown exception\n"), std::string::npos);

  r = engine.Dispatch(MakeRequest("GET", "/bad-status"));
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(console.Err().find("invalid status code 42"), std::string::npos);
}

TEST(Recovery, ReleaseModeReportLeavesTheRequestOut) {
  Capture console;
  Engine engine(console.MakeOptions(true));
  engine.GET("/panic", "t", [](Context&) -> void { throw std::runtime_error("boom"); });
  engine.Dispatch(MakeRequest("GET", "/panic", {{"Host", "t"}, {"Authorization", "x"}}));
  const std::string err = console.Err();
  EXPECT_NE(err.find(" panic recovered:\nboom\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("Authorization"), std::string::npos);
}

TEST(Notices, DebugModePrintsThemReleaseModeNone) {
  Capture debug;
  {
    Engine e(debug.MakeOptions(false));
    e.GET("/", "speakd.handler.tts", [](Context&) {});
    EXPECT_EQ(e.Run("no-port"), "listen tcp no-port: address no-port: missing port in address");
  }
  EXPECT_EQ(debug.Out(),
            EngineCreatedNotice() +
                "[SPEAKD-debug] GET    /                         --> speakd.handler.tts (3 "
                "handlers)\n"
                "[SPEAKD-debug] Listening and serving HTTP on no-port\n");
  EXPECT_EQ(debug.Err(),
            "[SPEAKD-debug] [ERROR] listen tcp no-port: address no-port: missing port in "
            "address\n");

  Capture release;
  {
    Engine e(release.MakeOptions(true));
    e.GET("/", "speakd.handler.tts", [](Context&) {});
    EXPECT_NE(e.Run("no-port"), "");
  }
  EXPECT_EQ(release.Out(), "");
  EXPECT_EQ(release.Err(), "");
}

TEST(Engine, RejectsBadRoutes) {
  Small s;
  EXPECT_THROW(s.engine.GET("/", "again", [](Context&) {}), std::invalid_argument);
  EXPECT_THROW(s.engine.GET("x", "relative", [](Context&) {}), std::invalid_argument);
}

// Over the wire.

TEST(EngineServer, HeadAndPostOnRootGet404) {
  Client client(SharedServer().port);
  ASSERT_TRUE(client.Send("HEAD / HTTP/1.1\r\nHost: t\r\n\r\n"));
  const auto head = client.Read(/*head_request=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(head->Header("Content-Type"), "text/plain");
  EXPECT_EQ(head->Header("Content-Length"), "18");
  EXPECT_TRUE(head->Header("Date"));
  // No body was sent: the next answer on the connection starts right away.
  ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nhi"));
  const auto post = client.Read();
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 404);
  EXPECT_EQ(post->body, "404 page not found");
  EXPECT_EQ(post->Header("Content-Type"), "text/plain");
}

TEST(EngineServer, DoubleSlashRedirects) {
  Client client(SharedServer().port);
  ASSERT_TRUE(client.Send("GET //?q=redirect-marker HTTP/1.1\r\nHost: t\r\n\r\n"));
  const auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 301 Moved Permanently");
  EXPECT_EQ(r->Header("Location"), "/?q=redirect-marker");
  EXPECT_TRUE(r->Header("Date"));
}

TEST(EngineServer, RequestLogLine) {
  Client client(SharedServer().port);
  ASSERT_TRUE(client.Send(
      "GET /echo?q=log-line-marker HTTP/1.1\r\nHost: t\r\nX-Forwarded-For: 203.0.113.5, "
      "10.0.0.1\r\n\r\n"));
  ASSERT_TRUE(client.Read());
  const std::string line = SharedServer().console.WaitForOutLine("q=log-line-marker");
  static const std::regex kLine(
      "\\[SPEAKD\\] [0-9]{4}/[0-9]{2}/[0-9]{2} - [0-9]{2}:[0-9]{2}:[0-9]{2} \\| 200 \\| "
      " *[0-9.]+(ns|µs|ms|s) \\|     203\\.0\\.113\\.5 \\|GET     \"/echo\\?q=log-line-marker\"\n");
  EXPECT_TRUE(std::regex_match(line, kLine)) << line;
  // 13 columns for the elapsed time, counted in code points.
  const std::size_t from = line.find("| 200 | ") + 8;
  const std::string elapsed = line.substr(from, line.find(" |", from) - from);
  EXPECT_EQ(elapsed.size() - (elapsed.find("µ") != std::string::npos ? 1 : 0), 13u) << elapsed;
}

TEST(EngineServer, ThrowingHandler) {
  Client client(SharedServer().port);
  ASSERT_TRUE(client.Send("GET /panic?q=wire-panic HTTP/1.1\r\nHost: t\r\n\r\n"));
  const auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->Header("Content-Length"), "0");
  EXPECT_EQ(r->body, "");
  EXPECT_TRUE(SharedServer().console.WaitForErr("GET /panic?q=wire-panic HTTP/1.1\r\n"));
  EXPECT_NE(SharedServer().console.WaitForOutLine("q=wire-panic").find("| 500 |"),
            std::string::npos);
  // The connection goes on.
  ASSERT_TRUE(client.Send("GET /late-panic HTTP/1.1\r\nHost: t\r\n\r\n"));
  const auto late = client.Read();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 201);
  EXPECT_EQ(late->body, "partial");
}

}  // namespace
}  // namespace speakd::engine
