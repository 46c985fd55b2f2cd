/*
 * Checks the access key at three levels: the parsing of the Authorization value, the exemption
 * rule, and the gate installed in a real engine. The last test sends requests through Dispatch
 * without a socket and compares status, challenge, body, handler count and log lines. The log sink
 * and the counter are shared by its cases and reset before each one.
 */
#include "speakd/access.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace speakd {
namespace {

TEST(AccessKey, AdmitsTheBearerTokenOnly) {
  const AccessKey key("s3cret-token");
  // The refused values sit close to the accepted ones: one character short, one too many, another
  // case, a tab for the space, no space at all, and the right token under another scheme.
  const struct {
    const char* authorization;
    bool admitted;
  } cases[] = {
      {"Bearer s3cret-token", true},
      {"bearer s3cret-token", true},  // the scheme's name is without regard to case
      {"Bearer   s3cret-token", true},
      {"", false},
      {"Bearer", false},
      {"Bearer ", false},
      {"Bearer s3cret-toke", false},
      {"Bearer s3cret-token2", false},
      {"Bearer S3CRET-TOKEN", false},
      {"Bearer\ts3cret-token", false},
      {"Bearers3cret-token", false},
      {"Basic czNjcmV0LXRva2Vu", false},
      {"Basic s3cret-token", false},
      {"s3cret-token", false},
  };
  for (const auto& c : cases) EXPECT_EQ(key.Admits(c.authorization), c.admitted) << c.authorization;
}

TEST(AccessKey, OnlyGetHealthIsExempt) {
  EXPECT_TRUE(ExemptFromAccessKey("GET", "/health"));
  // Method and path must both match exactly, so HEAD, a trailing slash and a capital letter each
  // need the key.
  EXPECT_FALSE(ExemptFromAccessKey("HEAD", "/health"));
  EXPECT_FALSE(ExemptFromAccessKey("POST", "/health"));
  EXPECT_FALSE(ExemptFromAccessKey("GET", "/health/"));
  EXPECT_FALSE(ExemptFromAccessKey("GET", "/Health"));
  EXPECT_FALSE(ExemptFromAccessKey("GET", "/"));
  EXPECT_FALSE(ExemptFromAccessKey("GET", "/status"));
}

// The gate in front of an engine: refused requests reach no handler, are answered 401 with the
// challenge, and are logged like any answer; the exempt route and the redirect behind the gate.
TEST(AccessKey, GatesEveryRouteButHealthInFrontOfTheEngine) {
  std::vector<std::string> out;
  engine::Options options;
  // Collects the request log. The callback holds a reference, so the vector is declared ahead of
  // the engine and outlives it.
  options.out = [&out](std::string_view line) { out.emplace_back(line); };
  options.err = [](std::string_view) {};
  options.release = true;
  engine::Engine e(std::move(options));
  int handled = 0;
  ASSERT_TRUE(e.GET("/", "speak", [&handled](engine::Context& c) {
    ++handled;
    c.String(200, "ok");
  }));
  ASSERT_TRUE(e.GET("/health", "health", [](engine::Context& c) { c.String(200, "ok"); }));
  const AccessKey key("tok");
  // The gate refers to key instead of copying it, so key has to live until the last dispatch.
  e.Gate([&key](engine::Context& c) { return key.Gate(c); });

  const auto dispatch = [&e](std::string method, std::string path, std::string authorization) {
    engine::Request r;
    r.method = std::move(method);
    r.target = path;
    r.path = path;
    r.raw_path = path;
    r.peer = "127.0.0.1";
    r.headers.emplace_back("Host", "t");
    // An empty string stands for a request without the header, not for one with an empty value.
    if (!authorization.empty()) r.headers.emplace_back("Authorization", std::move(authorization));
    engine::Response res = e.Dispatch(r);
    // No server sends the response here, so its completion callback is run by hand.
    if (res.on_sent) res.on_sent();
    return res;
  };
  // The gate comes before routing: /missing without the key gives 401, and 404 appears only with
  // it. The handled column counts the "/" handler alone, so an answered /health leaves it at 0.
  const struct {
    const char* method;
    const char* path;
    const char* authorization;
    int status;
    int handled;
  } cases[] = {
      {"GET", "/", "", 401, 0},
      {"GET", "/", "Bearer nope", 401, 0},
      {"GET", "/", "Bearer tok", 200, 1},
      {"GET", "/health", "", 200, 0},
      {"GET", "/health", "Bearer nope", 200, 0},
      {"GET", "/missing", "", 401, 0},
      {"GET", "/missing", "Bearer tok", 404, 0},
      {"POST", "/", "", 401, 0},
      {"GET", "/health/", "", 401, 0},  // no redirect tells of the route
      {"GET", "/health/", "Bearer tok", 301, 0},
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.method) + " " + c.path + " [" + c.authorization + "]";
    handled = 0;
    out.clear();
    const engine::Response res = dispatch(c.method, c.path, c.authorization);
    EXPECT_EQ(res.status, c.status) << name;
    EXPECT_EQ(handled, c.handled) << name;
    const auto challenge = engine::FindHeader(res.headers, "WWW-Authenticate");
    if (c.status == 401) {
      EXPECT_EQ(challenge.value_or(""), R"(Bearer realm="speakd")") << name;
      EXPECT_EQ(res.body, "unauthorized\n") << name;
      EXPECT_EQ(engine::FindHeader(res.headers, "Content-Type").value_or(""),
                "text/plain; charset=utf-8")
          << name;
    } else {
      EXPECT_FALSE(challenge.has_value()) << name;
    }
    // Every answer but a redirect has its line in the request log, with its status.
    if (c.status == 301) {
      EXPECT_TRUE(out.empty()) << name;
    } else {
      ASSERT_EQ(out.size(), 1U) << name;
      EXPECT_NE(out[0].find(std::to_string(c.status)), std::string::npos) << out[0];
      // The log line must not contain the token, not even for the requests that presented it.
      EXPECT_EQ(out[0].find("tok"), std::string::npos) << out[0];
    }
  }
}

}  // namespace
}  // namespace speakd
