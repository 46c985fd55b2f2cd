// Routing, the layers and the console output of the engine: Dispatch directly where the wire does
// not matter, the tests' loopback client on 127.0.0.1 where it does.
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "engine/console.h"
#include "engine/uri.h"
#include "support/pattern.h"
#include "test_support.h"

namespace speakd::engine {
namespace {

using testing::Ask;
using testing::Capture;
using testing::Exchange;
using testing::HttpConnection;
using speakd::testing::Pattern;
using testing::SharedServer;

// Builds a request by hand and splits the target with ParseTarget, so Dispatch can be driven
// without a socket. Every path a test sends goes through this same decoding.
Request MakeRequest(std::string method, std::string target, Headers headers = {{"Host", "t"}}) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  // With neither X-Forwarded-For nor X-Real-Ip among the headers, the client address falls back to
  // this one, which is what RequestAccess reads.
  r.peer = "127.0.0.1";
  const auto t = ParseTarget(r.target);
  EXPECT_TRUE(t) << r.target;
  // Routes are matched on the decoded path, while Redirect builds Location from the raw path and
  // raw query, so all three have to be filled in.
  r.path = t->path;
  r.raw_path = t->raw_path;
  r.raw_query = t->raw_query;
  return r;
}

// An engine (release mode unless asked) with GET "/" answering "ok", its console captured.
struct Small {
  // Must stay declared before engine: members are initialised in declaration order, and engine's
  // initialiser calls console.MakeOptions. In debug mode the Engine constructor already prints its
  // notice.
  Capture console;
  Engine engine;
  explicit Small(bool release = true) : engine(console.MakeOptions(release)) {
    Add("/", [](Context& c) { c.String(200, "ok"); });
  }
  // Binds a GET route, or fails the test.
  void Add(std::string path, HandlerFunc handler, std::string method = "GET") {
    // path is copied here and not moved, because "test" + path reads it in the same call and the
    // order in which arguments are evaluated is unspecified.
    const auto added = engine.Handle(std::move(method), path, "test" + path, std::move(handler));
    EXPECT_TRUE(added) << added.error();
  }
  // The request is a temporary that is gone when this returns. The returned on_sent can still be
  // called afterwards, since Dispatch formats the log line beforehand and captures it by value; it
  // also captures the engine, so the Small has to outlive the response.
  Response Dispatch(std::string method, std::string target, Headers headers = {{"Host", "t"}}) {
    return engine.Dispatch(MakeRequest(std::move(method), std::move(target), std::move(headers)));
  }
};

// Runs one table against a few routes. Besides hits and misses it covers both directions of the
// trailing-slash redirect, and the difference between a method with no routes at all (POST, HEAD)
// and one whose routes merely lack the path.
TEST(Routing, ExactPathAndMethodElse404OrRedirect) {
  Small s;
  s.Add("/x", [](Context& c) { c.String(200, "x"); });
  // One route ends in a slash and the next does not, so that Redirect has to add the slash for
  // "/dir" and drop it for "/file/".
  s.Add("/dir/", [](Context&) {});
  s.Add("/file", [](Context&) {});
  s.Add(
      "/put", [](Context&) {}, "PUT");
  constexpr std::string_view k404 = "404 page not found";
  struct Case {
    std::string_view method, target;
    int status;
    std::string_view body;
    std::optional<std::string_view> location = std::nullopt;  // a redirect, which is not logged
  };
  // Two rows worth tracing: "/fil%65%2F" decodes to "/file/", and as its raw form does not end in
  // '/', Redirect cuts the three characters "%2F" and keeps the other escape, giving "/fil%65".
  // "///" loses one slash and becomes "//", which is no route, so it gets 404; only a single slash
  // is ever added or dropped.
  const Case cases[] = {
      {"GET", "/", 200, "ok"},
      {"GET", "/?q=1", 200, "ok"},
      {"GET", "/x", 200, "x"},
      {"GET", "/%78", 200, "x"},  // matched on the decoded path
      {"GET", "/X", 404, k404},
      {"GET", "/x/y", 404, k404},
      {"GET", "///", 404, k404},
      {"GET", "/./", 404, k404},  // no path cleaning
      {"GET", "http://example.test/x", 200, "x"},
      {"HEAD", "/", 404, k404},  // never 405
      {"POST", "/", 404, k404},
      {"get", "/", 404, k404},
      {"POST", "//", 404, k404},  // no POST routes: nothing to redirect to
      {"GET", "//", 301, "", "/"},
      {"GET", "//?q=a+b&x", 301, "", "/?q=a+b&x"},
      {"GET", "/dir", 301, "", "/dir/"},
      {"GET", "/file/", 301, "", "/file"},
      {"GET", "/fil%65%2F", 301, "", "/fil%65"},
      {"PUT", "/put/", 307, "", "/put"},
      {"GET", "http://example.test", 301, "", "/"},  // an empty path
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    const Response r = s.Dispatch(std::string(c.method), std::string(c.target));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // Both sides are optionals, so a row without a location also checks that no Location header
    // was sent.
    EXPECT_EQ(FindHeader(r.headers, "Location"), c.location);
    // Redirect's response leaves Dispatch before on_sent is set, so an empty on_sent is how an
    // unlogged answer shows.
    EXPECT_EQ(static_cast<bool>(r.on_sent), !c.location);
    // The type has no charset because the 404 branch sets it itself; Dispatch derives "text/plain;
    // charset=utf-8" only when the handler left Content-Type out.
    if (c.status == 404) {
      EXPECT_EQ(FindHeader(r.headers, "Content-Type"), "text/plain");
    }
  }
  EXPECT_EQ(s.console.Out(), "");  // release mode, and no answer was sent
}

TEST(Context, AnswerRecording) {
  Small s;
  // String calls Status before it marks the body as written, so 202 still replaces 404. The later
  // 500 and 503 pass the range check but are ignored, while "b" is appended all the same: 202 with
  // "ab".
  s.Add("/status-then-string", [](Context& c) {
    c.Status(404);
    c.String(202, "a");  // the status can change until the body is written
    c.String(500, "b");  // then it is fixed
    c.Status(503);
  });
  s.Add("/plain-error", [](Context& c) { c.PlainError(500, "it failed"); });
  s.Add("/typed", [](Context& c) {
    c.Header("Content-Type", "audio/mpeg");
    // The length is given because the literal starts with a zero byte: built without it the string
    // would be empty. The body is binary, yet the type set by the handler must win over the
    // derived one.
    c.String(200, std::string("\x00\x01", 2));
  });
  s.Add("/binary", [](Context& c) { c.String(200, std::string("\x00\x01", 2)); });
  s.Add("/empty", [](Context&) {});
  // Names are compared without regard to case, so setting "x-a" to an empty value erases "X-A" and
  // adds nothing.
  s.Add("/header-removed", [](Context& c) {
    c.Header("X-A", "1");
    c.Header("x-a", "");
  });
  struct Case {
    std::string_view target;
    int status;
    std::string_view body;
    Headers headers;
  };
  const Case cases[] = {
      {"/status-then-string", 202, "ab", {{"Content-Type", "text/plain; charset=utf-8"}}},
      {"/plain-error",
       500,
       "it failed\n",
       {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}}},
      {"/typed", 200, std::string_view("\x00\x01", 2), {{"Content-Type", "audio/mpeg"}}},
      {"/binary",
       200,
       std::string_view("\x00\x01", 2),
       {{"Content-Type", "application/octet-stream"}}},
      {"/empty", 200, "", {}},  // no body, no derived type
      {"/header-removed", 200, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Response r = s.Dispatch("GET", std::string(c.target));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // Compares the whole list, order included, so an extra header fails as surely as a missing
    // one.
    EXPECT_EQ(r.headers, c.headers);
  }
}

TEST(Context, RequestAccess) {
  Small s;
  std::string seen;
  s.Add("/read", [&](Context& c) {
    seen = c.Query("q") + "|" + c.GetQuery("missing").value_or("(none)") + "|" +
           std::string(c.GetHeader("x-token")) + "|" + c.ClientIP() + "|" + std::string(c.Path());
  });
  // In the query '+' becomes a space and %41 an 'A', and ';' ends the pair, so q is "a A"; the
  // second q is passed over because the first value counts. The handler runs inside Dispatch, so
  // seen is filled when this returns.
  s.Dispatch("GET", "/read?q=a+%41;q=2", {{"X-Token", "t1"}});
  EXPECT_EQ(seen, "a A|(none)|t1|127.0.0.1|/read");
}

TEST(Recovery, ThrowingHandlerGets500AndFaultReport) {
  Small s(/*release=*/false);  // debug mode: the report shows the request
  s.Add("/panic", [](Context& c) {
    c.Header("X-Before", "1");
    throw std::runtime_error("boom");
  });
  // The exception reaches the catch-all branch, which has no text to show and reports "unknown
  // exception". As the body was already written, Recover leaves the status at 201.
  s.Add("/late", [](Context& c) {
    c.String(201, "partial");
    throw 42;  // not a std::exception
  });
  // Status throws for 42 before String touches the body or marks it written, so Recover is still
  // free to set 500.
  s.Add("/bad-status", [](Context& c) { c.String(42, "x"); });

  Response r =
      s.Dispatch("GET", "/panic?q=1", {{"Host", "t"}, {"Authorization", "Bearer secret-token"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  ASSERT_TRUE(r.on_sent);
  // Plays the server's part: Dispatch only prepares the log line, and nothing is printed until
  // on_sent is called.
  r.on_sent();  // the request-log line is still written
  EXPECT_NE(s.console.Out().find("| 500 |"), std::string::npos) << s.console.Out();

  // Taken before the next requests add their own reports. The debug notices for the engine and its
  // routes go to standard output, so only this report is in here.
  const std::string err = s.console.Err();
  static const Pattern kReport(
      "\n\n\x1b\\[31m[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} \\[Recovery\\] "
      "[0-9]{4}/[0-9]{2}/[0-9]{2} "
      "- [0-9:]{8} panic recovered:\n"
      "GET /panic\\?q=1 HTTP/1.1\r\nHost: t\r\nAuthorization: \\*\r\n\r\n\n"
      "boom\n"
      "(.+\n)+"  // the stack trace
      "\x1b\\[0m\n");
  EXPECT_TRUE(kReport.Matches(err)) << err;
  EXPECT_EQ(err.find("secret-token"), std::string::npos);

  // An answer written before the exception stands.
  r = s.Dispatch("GET", "/late");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "partial");
  EXPECT_NE(s.console.Err().find("\nunknown exception\n"), std::string::npos);

  r = s.Dispatch("GET", "/bad-status");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(s.console.Err().find("invalid status code 42"), std::string::npos);
}

TEST(Recovery, ReleaseModeReportLeavesTheRequestOut) {
  Small s;
  s.Add("/panic", [](Context&) -> void { throw std::runtime_error("boom"); });
  s.Dispatch("GET", "/panic", {{"Host", "t"}, {"Authorization", "x"}});
  const std::string err = s.console.Err();
  // Recover passes an empty dump in release mode, so the error's text follows the heading
  // directly, without the blank line that ends a dump.
  EXPECT_NE(err.find(" panic recovered:\nboom\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("Authorization"), std::string::npos);
}

// Run prints the listening notice before it tries to listen, so debug output holds that line even
// though "no-port" is refused. The error itself goes to standard error.
TEST(Notices, DebugModePrintsThemReleaseModeNone) {
  constexpr std::string_view kError =
      "listen tcp no-port: address no-port: missing port in address";
  for (const bool release : {false, true}) {
    SCOPED_TRACE(release ? "release" : "debug");
    Capture console;
    {
      Engine e(console.MakeOptions(release));
      ASSERT_TRUE(e.GET("/", "speakd.handler.tts", [](Context&) {}));
      const auto ran = e.Run("no-port");
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error(), kError);
    }
    if (release) {
      EXPECT_EQ(console.Out(), "");
      EXPECT_EQ(console.Err(), "");
      continue;
    }
    EXPECT_EQ(console.Out(),
              EngineCreatedNotice() +
                  "[SPEAKD-debug] GET    /                         --> speakd.handler.tts (3 "
                  "handlers)\n"
                  "[SPEAKD-debug] Listening and serving HTTP on no-port\n");
    EXPECT_EQ(console.Err(), "[SPEAKD-debug] [ERROR] " + std::string(kError) + "\n");
  }
}

TEST(Options, ReleaseModeAsGivenAndColourFromTheTerminal) {
  struct Case {
    bool release;
    const char* term;
    bool terminal;
    bool colour;
  };
  const Case cases[] = {
      {false, "xterm-256color", true, true}, {false, nullptr, true, true},
      {false, "dumb", true, false},  // a terminal that cannot show colours
      {false, "xterm", false, false},        {true, "xterm", true, true},
      {true, "dumb", false, false},
  };
  for (const auto& c : cases) {
    // An unset TERM is a null pointer, which must not be appended to a string, hence the
    // substitute text.
    SCOPED_TRACE(std::string(c.release ? "release " : "debug ") + (c.term ? c.term : "(unset)") +
                 (c.terminal ? " terminal" : ""));
    const Options o = Options::FromTerminal(c.release, c.term, c.terminal);
    EXPECT_EQ(o.release, c.release);
    EXPECT_EQ(o.colour, c.colour);
  }
}

TEST(Engine, RejectsBadRoutes) {
  Small s;
  const auto again = s.engine.GET("/", "again", [](Context&) {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "a handler is already registered for GET /");
  const auto relative = s.engine.GET("x", "relative", [](Context&) {});
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "path must begin with '/': x");
  EXPECT_EQ(s.Dispatch("GET", "/").body, "ok");  // the first binding stands
}

// Over the wire.

TEST(EngineServer, HeadAndPostOnRootGet404) {
  auto client = HttpConnection::Connect(SharedServer().port);
  ASSERT_TRUE(client) << client.error();
  const auto head = Exchange(*client, "HEAD / HTTP/1.1\r\nHost: t\r\n\r\n", true);
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(head->Header("Content-Type"), "text/plain");
  // HEAD reports the length the body would have had: "404 page not found" is 18 bytes.
  EXPECT_EQ(head->Header("Content-Length"), "18");
  EXPECT_TRUE(head->Header("Date"));
  // No body was sent: the next answer on the connection starts right away.
  const auto post = Exchange(*client, "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nhi");
  ASSERT_TRUE(post) << post.error();
  EXPECT_EQ(post->status, 404);
  EXPECT_EQ(post->body, "404 page not found");
  EXPECT_EQ(post->Header("Content-Type"), "text/plain");
}

TEST(EngineServer, DoubleSlashRedirects) {
  // A target starting with "//" has to be taken as a path and not as a host name; the Location
  // shows that it was.
  const auto r = Ask("GET //?q=redirect-marker HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status_line, "HTTP/1.1 301 Moved Permanently");
  EXPECT_EQ(r->Header("Location"), "/?q=redirect-marker");
  EXPECT_TRUE(r->Header("Date"));
}

TEST(EngineServer, RequestLogLine) {
  ASSERT_TRUE(
      Ask("GET /echo?q=log-line-marker HTTP/1.1\r\nHost: t\r\nX-Forwarded-For: 203.0.113.5, "
          "10.0.0.1\r\n\r\n"));
  // The line is written after the answer, so the client may be here first and has to wait for it.
  // The marker in the query picks this request out of the others on the shared server.
  const std::string line = SharedServer().console.WaitForOutLine("q=log-line-marker");
  static const Pattern kLine(
      "\\[SPEAKD\\] [0-9]{4}/[0-9]{2}/[0-9]{2} - [0-9]{2}:[0-9]{2}:[0-9]{2} \\| 200 \\| "
      " *[0-9.]+(ns|µs|ms|s) \\|     203\\.0\\.113\\.5 \\|GET     \"/echo\\?q=log-line-marker\"\n");
  EXPECT_TRUE(kLine.Matches(line)) << line;
  // 13 columns for the elapsed time, counted in code points.
  const std::size_t from = line.find("| 200 | ") + 8;
  const std::string elapsed = line.substr(from, line.find(" |", from) - from);
  // µ is two bytes in UTF-8 but one code point. "12.5µs" has 6 code points and gets 7 spaces: 14
  // bytes, less one, is 13.
  EXPECT_EQ(elapsed.size() - (elapsed.find("µ") != std::string::npos ? 1 : 0), 13u) << elapsed;
}

TEST(EngineServer, ThrowingHandler) {
  auto client = HttpConnection::Connect(SharedServer().port);
  ASSERT_TRUE(client) << client.error();
  const auto r = Exchange(*client, "GET /panic?q=wire-panic HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 500);
  // The explicit zero length tells the client that the answer is complete, so the same connection
  // can carry the next request.
  EXPECT_EQ(r->Header("Content-Length"), "0");
  EXPECT_EQ(r->body, "");
  EXPECT_TRUE(SharedServer().console.WaitForErr("GET /panic?q=wire-panic HTTP/1.1\r\n"));
  EXPECT_NE(SharedServer().console.WaitForOutLine("q=wire-panic").find("| 500 |"),
            std::string::npos);
  // The connection goes on.
  const auto late = Exchange(*client, "GET /late-panic HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(late) << late.error();
  EXPECT_EQ(late->status, 201);
  EXPECT_EQ(late->body, "partial");
}

// StopServing, from another thread or before Serve: Serve returns success, the port refuses new
// connections, and a connection accepted before goes on being served.
TEST(EngineServer, StopServingEndsServeAndRefusesNewConnections) {
  static Small* engines[2];  // they live as long as their connection threads: to the end
  for (const bool before : {false, true}) {
    SCOPED_TRACE(before ? "stopped before Serve" : "stopped while serving");
    Small* const small = engines[before] = new Small;
    ASSERT_TRUE(small->engine.Listen("127.0.0.1:0"));
    const std::uint16_t port = small->engine.Port();
    // The request is kept in the engine, so a Serve that starts later still finds it.
    if (before) small->engine.StopServing();
    std::promise<std::expected<void, std::string>> served;
    auto result = served.get_future();
    // Detached, with the promise moved in, so that a Serve that fails to return makes the timed
    // wait below fail instead of blocking the test in a join.
    std::thread([small, p = std::move(served)]() mutable {
      p.set_value(small->engine.Serve());
    }).detach();
    std::optional<HttpConnection> kept;
    if (!before) {
      auto c = HttpConnection::Connect(port);
      ASSERT_TRUE(c) << c.error();
      kept.emplace(std::move(*c));
      // A completed exchange proves that the server has accepted this connection. After a bare
      // connect it might still be waiting in the kernel's queue when the stop arrives.
      const auto first = Exchange(*kept, "GET / HTTP/1.1\r\nHost: t\r\n\r\n");
      ASSERT_TRUE(first) << first.error();
      small->engine.StopServing();
    }
    // Checked before get(), which would block for as long as Serve kept running.
    ASSERT_EQ(result.wait_for(testing::kDefaultWait), std::future_status::ready);
    const auto got = result.get();
    EXPECT_TRUE(got) << got.error();
    EXPECT_FALSE(HttpConnection::Connect(port));
    if (kept) {
      const auto again = Exchange(*kept, "GET / HTTP/1.1\r\nHost: t\r\n\r\n");
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ(again->body, "ok");
    }
  }
}

}  // namespace
}  // namespace speakd::engine
