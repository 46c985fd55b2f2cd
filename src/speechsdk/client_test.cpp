/*
 * Checks the client's token handling over real HTTP exchanges with a fake cloud running in the
 * test process, and the token answer's decoder on its own. A typical case installs a handler for
 * the token path, puts changed Settings in force with Configure before creating a client, calls
 * Auth, then looks at both the client's fields and the requests the fake recorded. The renewal
 * cases replace the client's clock, so days of token lifetime pass without waiting, while network
 * time limits still run on real time. The last case bypasses the fake and feeds Post a raw answer
 * through the connection seam.
 */
#include "speechsdk/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "http.h"
#include "seam_peer.h"
#include "support/loopback.h"
#include "test_fixture.h"
#include "util/ascii.h"
#include "util/fd.h"

namespace speechsdk {
namespace {

using namespace testing;  // the fixture, its answers and the protocol's names

using AuthTest = CloudTest;

// The second Auth finds a held token still within its lifetime, so one recorded request is the
// whole traffic. The secret holds a space and an ampersand to show the form escaping: "my
// secret&key" travels as "my+secret%26key", and an unescaped "&" would start a new field.
TEST_F(AuthTest, FetchesTheTokenOnceWithOnlyTheAllowedHeaders) {
  auto client = NewClient("my-api-key", "my secret&key");
  ASSERT_TRUE(client->Auth().has_value());
  ASSERT_TRUE(client->Auth().has_value());
  EXPECT_EQ(client->AccessToken, FakeCloud::kFakeToken);

  const auto requests = cloud.RequestsTo(kTokenPath);
  ASSERT_EQ(requests.size(), 1u);
  const FakeRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, kTokenPath);
  EXPECT_EQ(r.body,
            "client_id=my-api-key&client_secret=my+secret%26key&grant_type=client_credentials");
  EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded; charset=UTF-8");
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.Header("Accept-Encoding"), "gzip");
  EXPECT_TRUE(r.Header("User-Agent").has_value());
  const std::set<std::string> allowed = {"host", "content-type", "content-length", "user-agent",
                                         "accept-encoding"};
  // This catches headers libcurl adds by itself. Perform suppresses Accept and Expect with
  // valueless entries in its header list; dropping one of those entries can make an extra name
  // appear here.
  for (const auto& [name, value] : r.headers) {
    EXPECT_TRUE(allowed.contains(speakd::util::ToLower(name)))
        << "unexpected header " << name << ": " << value;
  }
}

TEST_F(AuthTest, RefusalsGiveTheDescriptionAndStoreNoToken) {
  // The error text comes from the body, not from the 401. An answer carrying both a token and an
  // error counts as a refusal, and so does one with no usable token, down to a bare null; without
  // a description the message ends after the colon.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"access_token":"t","error":"bad","error_description":"both"})", "授权失败:both"},
      {R"({"error":""})", "授权失败:"},
      {R"({"error":"invalid_client","error_description":"unknown client id"})",
       "授权失败:unknown client id"},
      {R"({"access_token":""})", "授权失败:"},
      {"null", "授权失败:"},
  };
  for (const auto& [body, want] : cases) {
    cloud.On(kTokenPath, [body](const FakeRequest&) { return JsonAnswer(body, 401); });
    auto client = NewClient("id", "secret");
    const auto result = client->Auth();
    ASSERT_FALSE(result.has_value()) << body;
    EXPECT_EQ(result.error().Text(), want);
    EXPECT_EQ(client->AccessToken, "");
  }
}

TEST_F(AuthTest, AFailedAttemptIsRetriedOnTheNextCall) {
  int calls = 0;
  // The first answer is a refusal and the later ones are grants, so two requests in the log prove
  // that a failure is not remembered when no token is held.
  cloud.On(kTokenPath, [&calls](const FakeRequest&) {
    return ++calls == 1 ? JsonAnswer(R"({"error":"busy","error_description":"try later"})")
                        : JsonAnswer(R"({"access_token":"second"})");
  });
  auto client = NewClient("id", "secret");
  EXPECT_FALSE(client->Auth().has_value());
  ASSERT_TRUE(client->Auth().has_value());
  EXPECT_EQ(client->AccessToken, "second");
  EXPECT_EQ(cloud.RequestsTo(kTokenPath).size(), 2u);
}

// Empty credentials are not rejected locally: both names stay in the form with nothing after "=",
// and the decision is left to the service.
TEST_F(AuthTest, EmptyCredentialsAreSentAsEmptyValues) {
  auto client = NewClient("", "");
  ASSERT_TRUE(client->Auth().has_value());
  EXPECT_EQ(cloud.RequestsTo(kTokenPath).at(0).body,
            "client_id=&client_secret=&grant_type=client_credentials");
}

// Sets the token and nothing else, leaving lifetime and grant time to Auth. The thirty-day case
// below depends on that, so do not fill in TokenLifetime here.
struct CountingAuthorizer : Authorizer {
  Status Authorize(Client& client) override {
    ++calls;
    client.AccessToken = "stub-token";
    return {};
  }
  int calls = 0;
};

// Changing the authorizer does not drop the token already held, so the stub stays at zero calls.
// Clearing AccessToken is what makes the next Auth go to the new authorizer.
TEST_F(AuthTest, SetAutherKeepsAHeldToken) {
  auto client = NewClient("id", "secret");
  ASSERT_TRUE(client->Auth().has_value());
  auto stub = std::make_shared<CountingAuthorizer>();
  client->SetAuther(stub);
  ASSERT_TRUE(client->Auth().has_value());
  EXPECT_EQ(stub->calls, 0);
  EXPECT_EQ(client->AccessToken, FakeCloud::kFakeToken);
  client->AccessToken.clear();
  ASSERT_TRUE(client->Auth().has_value());
  EXPECT_EQ(stub->calls, 1);
  EXPECT_EQ(client->AccessToken, "stub-token");
}

TEST_F(AuthTest, AnHttpTokenEndpointIsRefusedBeforeSendingCredentials) {
  // A working server without TLS: had the client sent anything, it would have been recorded. The
  // empty log therefore shows that the refusal came before the request, not from a failed
  // connection.
  FakeCloud plain(FakeCloud::Options{.tls = false});
  Settings s = testing::SettingsFor(cloud);
  s.TokenBaseURL = plain.BaseURL();
  ASSERT_TRUE(Configure(s).has_value());
  auto client = NewClient("id", "secret");
  const auto result = client->Auth();
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().Text().find("https"), std::string::npos) << result.error().Text();
  // "secret" is the credential given above and also part of the field name client_secret, so this
  // rules out both the value and a quoted form body in the message.
  EXPECT_EQ(result.error().Text().find("secret"), std::string::npos);
  EXPECT_TRUE(plain.Requests().empty());
}

TEST_F(AuthTest, TransportFailuresNameMethodAndAddress) {
  Settings s = testing::SettingsFor(cloud);
  // A port with no listener makes the connection itself fail, which gives an error from
  // TransportError with its "Post", quoted address and colon. The text after that is the cause
  // reported by libcurl and is not compared.
  s.TokenBaseURL = "https://127.0.0.1:" + std::to_string(speakd::testing::FreePort());
  ASSERT_TRUE(Configure(s).has_value());
  const auto refused = NewClient("id", "secret")->Auth();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Text().starts_with("Post \"" + s.TokenBaseURL +
                                                 std::string(kTokenPath) + "\": "))
      << refused.error().Text();

  // Without our CA the fake's certificate is not trusted.
  s = testing::SettingsFor(cloud);
  // With an empty CAFile, Perform leaves CURLOPT_CAINFO alone and libcurl falls back to its
  // default authorities. Starting again from SettingsFor also brings back the fake's address in
  // place of the closed port.
  s.CAFile = "";
  ASSERT_TRUE(Configure(s).has_value());
  const auto untrusted = NewClient("id", "secret")->Auth();
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().Text().starts_with("Post \"" + cloud.BaseURL() +
                                                   std::string(kTokenPath) + "\": "))
      << untrusted.error().Text();
  // Certificate checking ends the exchange during the handshake, before the form with the
  // credentials is written.
  EXPECT_TRUE(cloud.RequestsTo(kTokenPath).empty());
}

TEST_F(AuthTest, ACertificateForAnotherHostIsRefused) {
  // Signed by the trusted CA, but naming neither 127.0.0.1 nor localhost: only the host-name
  // check can refuse it.
  FakeCloud elsewhere(FakeCloud::Options{.certificate_names = "DNS:speech.example"});
  ASSERT_TRUE(Configure(testing::SettingsFor(elsewhere)).has_value());
  const auto refused = NewClient("id", "secret")->Auth();
  ASSERT_FALSE(refused.has_value());
  const std::string& text = refused.error().Text();
  const std::string prefix = "Post \"" + elsewhere.BaseURL() + std::string(kTokenPath) + "\": ";
  EXPECT_TRUE(text.starts_with(prefix)) << text;
  // libcurl's words for a name mismatch, not for an unknown issuer.
  EXPECT_NE(text.find("subject name", prefix.size()), std::string::npos) << text;
  EXPECT_TRUE(elsewhere.RequestsTo(kTokenPath).empty());
}

TEST_F(AuthTest, GzipAnswersAreUnpacked) {
  cloud.On(kTokenPath, [](const FakeRequest&) {
    FakeAnswer a = JsonAnswer(R"({"access_token":"zipped"})");
    // The fake packs the body; libcurl unpacks it because Perform sets CURLOPT_ACCEPT_ENCODING, so
    // the decoder sees plain JSON.
    a.gzip = true;
    return a;
  });
  auto client = NewClient("id", "secret");
  ASSERT_TRUE(client->Auth().has_value());
  EXPECT_EQ(client->AccessToken, "zipped");
}

TEST_F(AuthTest, FollowsA302AsGetWithoutBody) {
  // The Location is relative, so RedirectTarget resolves it against the address just asked. Post
  // then builds a GET hop with no body or content type, which is why the credentials form does not
  // travel to the second address.
  cloud.On(kTokenPath, [](const FakeRequest&) { return Redirect(302, "/elsewhere?x=1"); });
  cloud.On("/elsewhere",
           [](const FakeRequest&) { return JsonAnswer(R"({"access_token":"moved"})"); });
  auto client = NewClient("id", "secret");
  ASSERT_TRUE(client->Auth().has_value());
  EXPECT_EQ(client->AccessToken, "moved");
  const auto followed = cloud.RequestsTo("/elsewhere");
  ASSERT_EQ(followed.size(), 1u);
  EXPECT_EQ(followed[0].method, "GET");
  EXPECT_EQ(followed[0].target, "/elsewhere?x=1");
  EXPECT_EQ(followed[0].body, "");
  EXPECT_FALSE(followed[0].Header("Content-Type").has_value());
}

TEST_F(AuthTest, StopsAfterTenRedirects) {
  // The path redirects to itself. Post checks its counter after each answer: counts 0 to 9 are
  // followed, and the answer at count 10 ends the loop, so eleven requests arrive. The message
  // still says "Post" although ten of them were GETs.
  cloud.On(kTokenPath, [](const FakeRequest&) { return Redirect(301, std::string(kTokenPath)); });
  const auto result = NewClient("id", "secret")->Auth();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Text().ends_with("stopped after 10 redirects"))
      << result.error().Text();
  EXPECT_TRUE(result.error().Text().starts_with("Post \"")) << result.error().Text();
  EXPECT_EQ(cloud.RequestsTo(kTokenPath).size(), kMaxRedirects + 1u);
}

TEST_F(AuthTest, BadAnswersGiveErrorsNotCrashes) {
  // These fail as malformed or incomplete answers, not as refusals, which is why the text must not
  // start with the refusal prefix used above. The upper-case key shows that names match in any
  // case before their type is checked, and the run of "[" is nesting that never closes.
  const std::vector<FakeAnswer> answers = {
      JsonAnswer(""),
      JsonAnswer("<html>gateway</html>", 502),
      JsonAnswer(R"({"access_token":12})"),
      JsonAnswer(R"({"ACCESS_TOKEN":["x"]})"),
      JsonAnswer(R"({"error_description":{"a":1}})"),
      JsonAnswer(R"([1,2,3])"),
      JsonAnswer(R"({"access_token":"unterminated)"),
      JsonAnswer(std::string(200, '[')),
      [] {
        FakeAnswer a = JsonAnswer(R"({"access_token":"this answer is cut short"})");
        a.cut_after = 10;
        return a;
      }(),
  };
  for (const auto& answer : answers) {
    cloud.On(kTokenPath, [answer](const FakeRequest&) { return answer; });
    auto client = NewClient("id", "secret");
    const auto result = client->Auth();
    ASSERT_FALSE(result.has_value()) << answer.body;
    EXPECT_FALSE(result.error().Text().empty());
    EXPECT_FALSE(result.error().Text().starts_with("授权失败")) << result.error().Text();
    EXPECT_EQ(client->AccessToken, "");
  }
}

// The cap counts the unpacked bytes, so a small gzip answer that unpacks past it is refused too.
TEST_F(AuthTest, AHugeAnswerIsRefused) {
  // 16 << 20 is 16777216, the number written out in the expected message below. The assertion
  // makes a changed cap stop the build here, so that both are updated together.
  static_assert(internal::kMaxBodyBytes == 16u << 20);
  const std::string grant = R"({"access_token":"t"})";
  // Spaces after a JSON value are legal, so padding brings the grant to exactly the cap and it
  // still decodes. One more space then tests the limit and nothing else.
  const std::string at_cap = grant + std::string(internal::kMaxBodyBytes - grant.size(), ' ');
  const std::string refused = "answer body larger than 16777216 bytes";
  const std::tuple<std::string, bool, std::string> cases[] = {
      {at_cap + " ", false, refused},
      {at_cap + " ", true, refused},
      {at_cap, true, ""},
  };
  for (const auto& [body, gzip, error] : cases) {
    SCOPED_TRACE(std::to_string(body.size()) + (gzip ? " bytes gzip" : " bytes"));
    // The body is captured by reference to avoid another copy of 16 MiB in the handler; cases
    // outlives each exchange made in the loop.
    cloud.On(kTokenPath, [&body, gzip](const FakeRequest&) {
      FakeAnswer a = JsonAnswer(body);
      a.gzip = gzip;
      return a;
    });
    const auto result = NewClient("id", "secret")->Auth();
    EXPECT_EQ(result.has_value() ? "" : result.error().Text(), error);
  }
}

TEST_F(AuthTest, TimeLimitsEndStalledExchanges) {
  Settings s = testing::SettingsFor(cloud);
  // The answer comes after 1500 ms, well past this limit. Post turns the limit into a deadline
  // shared by all hops, and Perform hands what is left of it to libcurl as the transfer's time
  // limit.
  s.ExchangeTimeout = std::chrono::milliseconds(300);
  ASSERT_TRUE(Configure(s).has_value());
  cloud.On(kTokenPath, [](const FakeRequest&) {
    FakeAnswer a = JsonAnswer(R"({"access_token":"late"})");
    a.delay = std::chrono::milliseconds(1500);
    return a;
  });
  const auto late = NewClient("id", "secret")->Auth();
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Text().starts_with("Post \"")) << late.error().Text();

  // A peer that accepts the connection but never completes the TLS handshake.
  const auto silent = speakd::testing::ListenLoopback();
  ASSERT_TRUE(silent.has_value()) << silent.error();
  // The settings start afresh so that the 300 ms exchange limit is gone. Left in place, it could
  // end the exchange first and give libcurl's timeout text in place of the handshake message.
  s = testing::SettingsFor(cloud);
  s.TokenBaseURL = "https://127.0.0.1:" + std::to_string(silent->port);
  // HandshakeTooLong counts from when it first sees the socket connected, and Run looks again
  // after a poll of at most 100 ms, so the failure comes shortly after the limit and not exactly
  // at it.
  s.TLSHandshakeTimeout = std::chrono::milliseconds(300);
  ASSERT_TRUE(Configure(s).has_value());
  const auto stalled = NewClient("id", "secret")->Auth();
  ASSERT_FALSE(stalled.has_value());
  EXPECT_TRUE(stalled.error().Text().ends_with("TLS handshake timeout")) << stalled.error().Text();
}

TEST(DecodeAuthResponse, KeysIgnoreCaseAndNullLeavesEmpty) {
  // expire_in and expires_in are separate fields, the first a text and the second a number. A null
  // leaves a text field empty, whereas a number or a boolean in one fails the whole decoding, as
  // the last two checks show.
  const auto r = DecodeAuthResponse(
      R"({"Access_Token":"t","EXPIRE_IN":"30","expires_in":2592000,"error":null,"Scope":"s"})");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->AccessToken, "t");
  EXPECT_EQ(r->ExpireIn, "30");
  EXPECT_EQ(r->Scope, "s");
  EXPECT_EQ(r->ERROR, "");
  EXPECT_FALSE(DecodeAuthResponse(R"({"expire_in":30})").has_value());
  EXPECT_FALSE(DecodeAuthResponse(R"({"session_key":true})").has_value());
}

// Nesting as deep as depth, of arrays and objects in turn, around a number outside double range.
std::string DeeplyNested(int depth) {
  std::string open, close;
  // Closers are put in front of the earlier ones so they come out in reverse order: depth 2 gives
  // [{"k":-1e999}]. The outermost level is an array for every depth above zero, and the "cannot
  // decode array" message expected further down relies on it.
  for (int i = 0; i < depth; ++i) {
    open += i % 2 == 0 ? "[" : R"({"k":)";
    close.insert(0, i % 2 == 0 ? "]" : "}");
  }
  return open + "-1e999" + close;
}

TEST(DecodeAuthResponse, UnknownKeysHoldAnyValidJson) {
  // Valid JSON numbers that a double cannot hold, too large or too small, plus nesting 100000
  // levels deep, which a decoder recursing once per level might not survive. Each must be passed
  // over without failing the answer.
  const std::string ignored[] = {
      "1e400",
      "-1E+400",
      "1" + std::string(400, '0'),
      "0." + std::string(400, '0') + "1e-400",
      R"([1e400,{"a":[true,null,"1e400",-2e999]},{}])",
      DeeplyNested(100000),
  };
  for (const std::string& value : ignored) {
    const auto r =
        DecodeAuthResponse(R"({"access_token":"t","expires_in":)" + value + R"(,"scope":"s"})");
    // The value sits between access_token and scope, so both being read shows that decoding
    // resumed at the right place after it. Only the start of the value is printed because some are
    // very long.
    ASSERT_TRUE(r.has_value()) << value.substr(0, 40) << ": " << r.error().Text();
    EXPECT_EQ(r->AccessToken, "t");
    EXPECT_EQ(r->Scope, "s");
  }
  // Texts that read like huge numbers are texts; escaped quotes do not end them.
  const auto texts = DecodeAuthResponse(R"({"x":"\"1e400","access_token":"1e400"})");
  ASSERT_TRUE(texts.has_value()) << texts.error().Text();
  EXPECT_EQ(texts->AccessToken, "1e400");
}

TEST(DecodeAuthResponse, KnownKeysAndBrokenNumbersStillFail) {
  // Being lenient about number range must not hide a wrong type in a text field or a malformed
  // number. Messages use the field's own spelling, so the key "Scope" is reported as scope. Only
  // the beginning is compared, which leaves the JSON library free in the rest of its wording.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"access_token":1e400})",
       "json: cannot decode number into AuthResponse.access_token of type string"},
      {R"({"error":[1e400]})", "json: cannot decode array into AuthResponse.error of type string"},
      {R"({"Scope":)" + DeeplyNested(1000) + "}",
       "json: cannot decode array into AuthResponse.scope of type string"},
      // Not JSON numbers at all: the reader's own errors.
      {R"({"x":01e400})", "[json.exception.parse_error.101]"},
      {R"({"x":1.e400})", "[json.exception.parse_error.101]"},
      {R"({"x":1e400e1})", "[json.exception."},
      {R"({"x":-})", "[json.exception.parse_error.101]"},
  };
  for (const auto& [body, error] : cases) {
    const auto r = DecodeAuthResponse(body);
    ASSERT_FALSE(r.has_value()) << body.substr(0, 80);
    EXPECT_TRUE(r.error().Text().starts_with(error))
        << body.substr(0, 80) << ": " << r.error().Text();
  }
}

TEST_F(AuthTest, AnExpiryOutsideNumberRangeIsIgnored) {
  cloud.On(kTokenPath, [](const FakeRequest&) {
    return JsonAnswer(R"({"access_token":"t","expires_in":1e400})");
  });
  auto client = NewClient("id", "secret");
  ASSERT_TRUE(client->Auth().has_value());
  EXPECT_EQ(client->AccessToken, "t");
}

// A client whose clock stands still until the test moves it.
struct ClockedClient {
  ClockedClient() : client(NewClient("id", "secret")) {
    // The lambda reads now at each call, so moving now moves the client's time. It holds this, so
    // a ClockedClient must stay where it was built: a copy's client would still follow the first
    // object's clock.
    client->Clock = [this] { return now; };
  }
  std::shared_ptr<Client> client;
  Client::TimePoint now = Client::TimePoint{} + std::chrono::hours(1);
};

// expires_in is pasted in as raw JSON, so callers choose its type: 100 gives a number and "3600"
// with its quotes gives a text. An empty view leaves the key out. The mixed-case key also
// exercises name matching in any case.
std::string GrantWith(std::string_view expires_in, std::string_view token = "t") {
  std::string body = R"({"access_token":")" + std::string(token) + '"';
  if (!expires_in.empty()) body += R"(,"Expires_In":)" + std::string(expires_in);
  return body + "}";
}

// A token is renewed once its lifetime less a tenth of it, at most a day, has passed.
TEST_F(AuthTest, TheTokenIsRenewedBeforeItsLifetimeEnds) {
  using std::chrono::days;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    std::string_view expires_in;  // empty: no expires_in at all
    milliseconds elapsed;
    std::size_t requests;
  };
  // For 1000 s the tenth is 100 s, so renewal starts at 900 s; for 1.5 s it starts at 1500 - 150 =
  // 1350 ms. A tenth of 100 days would be ten days, so the one-day ceiling applies and renewal
  // starts at day 99. Zero, negative and non-number values fall back to 30 days, renewed from day
  // 29. requests counts both Auth calls.
  const Case cases[] = {
      {"1000", seconds(899), 1},
      {"1000", seconds(900), 2},
      {"1", milliseconds(899), 1},
      {"1", milliseconds(900), 2},
      {"1.5", milliseconds(1349), 1},  // fractions count, to the millisecond
      {"1.5", milliseconds(1350), 2},
      {"1e-9", milliseconds(0), 1},  // the least lifetime is a millisecond
      {"1e-9", milliseconds(1), 2},
      {"8640000", days(99) - seconds(1), 1},  // 100 days: renewed a day before the end
      {"8640000", days(99), 2},
      {"", days(29) - seconds(1), 1},  // 30 days when the answer does not say
      {"", days(29), 2},
      {"0", days(29) - seconds(1), 1},
      {"-5", days(29), 2},
      {R"("3600")", seconds(3600), 1},
      {"true", days(29), 2},
      {"null", days(29) - seconds(1), 1},
      {"[1]", days(29), 2},
      {"1e300", days(3000), 1},  // capped at 3650 days
      {"1e300", days(3649), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.expires_in) + " after " + std::to_string(c.elapsed.count()) + " ms");
    // Clearing first makes the count below belong to this case alone; otherwise requests from
    // earlier rows would add up.
    cloud.Clear();
    cloud.On(kTokenPath, [&c](const FakeRequest&) { return JsonAnswer(GrantWith(c.expires_in)); });
    ClockedClient clocked;
    ASSERT_TRUE(clocked.client->Auth().has_value());
    clocked.now += c.elapsed;
    ASSERT_TRUE(clocked.client->Auth().has_value());
    EXPECT_EQ(cloud.RequestsTo(kTokenPath).size(), c.requests);
  }
}

TEST_F(AuthTest, ARenewalReplacesTheTokenOrKeepsItUntilItsEnd) {
  int grants = 0;
  bool refuse = false;
  cloud.On(kTokenPath, [&](const FakeRequest&) {
    // A refusal returns before grants is raised, so the token numbers count successful grants
    // only. That is why the token after three refusals is token-3.
    if (refuse) return JsonAnswer(R"({"error":"busy","error_description":"try later"})");
    return JsonAnswer(GrantWith("100", "token-" + std::to_string(++grants)));
  });
  ClockedClient clocked;
  Client& client = *clocked.client;
  ASSERT_TRUE(client.Auth().has_value());
  EXPECT_EQ(client.TokenLifetime, std::chrono::seconds(100));
  EXPECT_EQ(client.TokenGrantedAt, clocked.now);

  // Renewed at 90 s: a new token and a new grant time.
  clocked.now += std::chrono::seconds(90);
  ASSERT_TRUE(client.Auth().has_value());
  EXPECT_EQ(client.AccessToken, "token-2");
  EXPECT_EQ(client.TokenGrantedAt, clocked.now);

  // A refused renewal keeps the old token in use and is told once; the next call within its
  // backoff asks nothing. Once the lifetime is over, each call asks and fails with the error.
  refuse = true;
  std::vector<std::string> told;
  client.OnRenewalError = [&told](const Error& e) { told.push_back(e.Text()); };
  // 95 s into token-2's 100 s: past the renewal point at 90 s but still valid. The first Auth asks
  // and is refused, the second falls within the wait, which makes three requests in all.
  clocked.now += std::chrono::seconds(95);
  ASSERT_TRUE(client.Auth().has_value());
  ASSERT_TRUE(client.Auth().has_value());
  EXPECT_EQ(client.AccessToken, "token-2");
  EXPECT_EQ(told, std::vector<std::string>{"授权失败:try later"});
  EXPECT_EQ(cloud.RequestsTo(kTokenPath).size(), 3u);
  // Exactly 100 s after the grant, which already counts as over. The backoff no longer holds
  // requests back, so both calls ask. The error now goes to the caller, and OnRenewalError is not
  // called again.
  clocked.now += std::chrono::seconds(5);
  EXPECT_EQ(ErrorText(client.Auth()), "授权失败:try later");
  EXPECT_EQ(ErrorText(client.Auth()), "授权失败:try later");
  EXPECT_EQ(cloud.RequestsTo(kTokenPath).size(), 5u);
  EXPECT_EQ(told.size(), 1u);

  refuse = false;
  ASSERT_TRUE(client.Auth().has_value());
  EXPECT_EQ(client.AccessToken, "token-3");
}

// While the old token still works, renewals that fail are tried again after 30 s, then after twice
// the last wait, up to 8 minutes; a grant starts the waits afresh.
TEST_F(AuthTest, FailedRenewalsBackOff) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  bool refuse = false;
  cloud.On(kTokenPath, [&refuse](const FakeRequest&) {
    if (refuse) return JsonAnswer(R"({"error":"busy"})");
    return JsonAnswer(GrantWith("100000"));  // renewed from 90000 s on, for 10000 s
  });
  ClockedClient clocked;
  Client& client = *clocked.client;
  int told = 0;
  client.OnRenewalError = [&told](const Error&) { ++told; };
  ASSERT_TRUE(client.Auth().has_value());
  clocked.now += seconds(90000);
  refuse = true;
  struct Step {
    seconds after;  // since the step before
    bool asks;
  };
  // Added up, the asking steps fall at 0, 30, 90, 210, 450, 930, 1410 and 1890 s after renewal
  // became due: waits of 30, 60, 120, 240 and then 480 s repeatedly. The steps marked false lie
  // one second before a wait ends. All of it stays inside the 10000 s in which the old token
  // works.
  const Step steps[] = {
      {seconds(0), true},    {seconds(29), false},  {seconds(1), true}, {seconds(59), false},
      {seconds(1), true},    {seconds(119), false}, {seconds(1), true}, {seconds(240), true},
      {seconds(479), false}, {seconds(1), true},    {minutes(8), true}, {minutes(8), true},
  };
  // Starts at one for the grant made before the loop.
  std::size_t asked = 1;
  for (const Step& step : steps) {
    clocked.now += step.after;
    SCOPED_TRACE(
        std::to_string(
            std::chrono::duration_cast<seconds>(clocked.now - client.TokenGrantedAt).count()) +
        " s after the grant");
    ASSERT_TRUE(client.Auth().has_value());
    asked += step.asks ? 1 : 0;
    EXPECT_EQ(cloud.RequestsTo(kTokenPath).size(), asked);
  }
  EXPECT_EQ(told, 8);
  EXPECT_EQ(client.AccessToken, "t");

  // A grant clears the wait: the first failure of the next renewal waits 30 s again.
  refuse = false;
  clocked.now += minutes(8);
  ASSERT_TRUE(client.Auth().has_value());
  clocked.now += seconds(90000);
  refuse = true;
  ASSERT_TRUE(client.Auth().has_value());
  clocked.now += seconds(30);
  ASSERT_TRUE(client.Auth().has_value());
  // The three are the successful grant, the first refusal of the new renewal period, and the retry
  // 30 s later. Had the 8-minute wait survived the grant, that last one would be missing.
  EXPECT_EQ(cloud.RequestsTo(kTokenPath).size(), asked + 3);
  EXPECT_EQ(told, 10);
}

// A slow token endpoint: while the old token works, the renewal gives up after RenewalTimeout and
// the old token is used; once the lifetime is over, Auth waits for the answer as long as any
// exchange may take.
TEST_F(AuthTest, ARenewalHasItsOwnTimeLimitUntilTheTokenEnds) {
  int grants = 0;
  cloud.On(kTokenPath, [&grants](const FakeRequest&) {
    FakeAnswer a = JsonAnswer(GrantWith("100", "token-" + std::to_string(++grants)));
    // Only the first grant is immediate. The 2 s delay is longer than the 300 ms RenewalTimeout,
    // so a renewal is cut off while an exchange under the ordinary limit gets its answer.
    if (grants > 1) a.delay = std::chrono::seconds(2);
    return a;
  });
  ClockedClient clocked;
  Client& client = *clocked.client;
  client.RenewalTimeout = std::chrono::milliseconds(300);
  std::vector<std::string> told;
  client.OnRenewalError = [&told](const Error& e) { told.push_back(e.Text()); };
  ASSERT_TRUE(client.Auth().has_value());

  clocked.now += std::chrono::seconds(95);
  // Measured on the real clock, since the client's own clock stands still during the call. The
  // bound is generous for slow machines; the kept token-1 and the reported error are what show
  // that the renewal was abandoned.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.Auth().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(client.AccessToken, "token-1");
  ASSERT_EQ(told.size(), 1u);
  const std::string prefix = "Post \"" + cloud.BaseURL() + std::string(kTokenPath) + "\": ";
  EXPECT_TRUE(told[0].starts_with(prefix)) << told[0];

  clocked.now += std::chrono::seconds(5);
  ASSERT_TRUE(client.Auth().has_value());
  // The abandoned renewal had already reached the handler and used up token-2, so the next answer
  // carries token-3.
  EXPECT_EQ(client.AccessToken, "token-3");
  EXPECT_EQ(told.size(), 1u);
}

// An Authorizer of its own that sets only the token gets the default lifetime; one that clears
// the token and fails does not lose it.
TEST_F(AuthTest, ACustomAuthorizersTokenLivesThirtyDays) {
  struct Clearing : Authorizer {
    Status Authorize(Client& client) override {
      client.AccessToken.clear();
      return std::unexpected(Error("down"));
    }
  };
  ClockedClient clocked;
  Client& client = *clocked.client;
  // A leftover lifetime of one second, which Auth must replace with the default because the stub
  // authorizer sets none. Without this line the check below could pass on an untouched initial
  // value.
  client.TokenLifetime = std::chrono::seconds(1);
  auto counting = std::make_shared<CountingAuthorizer>();
  client.SetAuther(counting);
  ASSERT_TRUE(client.Auth().has_value());
  EXPECT_EQ(client.TokenLifetime, kDefaultTokenLifetime);

  client.SetAuther(std::make_shared<Clearing>());
  // Day 29 is the renewal point of a 30-day token. Clearing wipes the token and fails, yet Auth
  // succeeds with the old one put back. A day later the lifetime is over: the error is returned,
  // and the token is still restored.
  clocked.now += std::chrono::days(29);
  ASSERT_TRUE(client.Auth().has_value());
  EXPECT_EQ(client.AccessToken, "stub-token");
  clocked.now += std::chrono::days(1);
  EXPECT_EQ(ErrorText(client.Auth()), "down");
  EXPECT_EQ(client.AccessToken, "stub-token");
}

TEST(DecodeAuthResponse, ExpiresInIsANumberOrIgnored) {
  // Unlike the text fields, a wrong type here does not fail the decoding: the field is left
  // without a value, as it is for zero, negative and out-of-range numbers. Callers can then tell
  // "no usable expiry" from a real one without a special number.
  const std::pair<std::string_view, std::optional<double>> cases[] = {
      {"2592000", 2592000},        {"1.5", 1.5},
      {"0", std::nullopt},         {"-1", std::nullopt},
      {R"("3600")", std::nullopt}, {"false", std::nullopt},
      {"null", std::nullopt},      {R"({"s":1})", std::nullopt},
      {"1e400", std::nullopt},  // beyond a double's range
  };
  for (const auto& [value, want] : cases) {
    const auto r = DecodeAuthResponse(GrantWith(value));
    ASSERT_TRUE(r.has_value()) << value << ": " << r.error().Text();
    EXPECT_EQ(r->ExpiresIn, want) << value;
    EXPECT_EQ(r->AccessToken, "t");
  }
  // The last of a repeated key counts; expire_in stays a text field.
  EXPECT_FALSE(DecodeAuthResponse(R"({"expires_in":5,"EXPIRES_IN":"x"})")->ExpiresIn.has_value());
  EXPECT_EQ(ErrorText(DecodeAuthResponse(R"({"expire_in":30})")),
            "json: cannot decode number into AuthResponse.expire_in of type string");
}

// The fuzz targets' seam: an answer waiting at the seam's peer is read as the server's, whatever
// the address, and a second exchange, which finds no answer there, fails.
TEST(ConnectionSeam, CarriesTheAnswerGiven) {
  internal::SeamPeer peer;
  // No Content-Length is given, so the body runs until the connection closes.
  peer.Answer("HTTP/1.1 201 Created\r\nX-A: b\r\n\r\nbody");
  // Names under .invalid are reserved and do not resolve, so an answer can only have come through
  // the seam and not from the network.
  const auto answered = internal::Post("http://speech.invalid/x", "text/plain", "request");
  ASSERT_TRUE(answered.has_value()) << answered.error().Text();
  EXPECT_EQ(answered->status, 201);
  EXPECT_EQ(answered->body.value_or("(error)"), "body");
  // Finish gives back what the client sent: the blank line ending the headers, followed directly
  // by the request body.
  EXPECT_TRUE(peer.Finish().ends_with("\r\n\r\nrequest"));
  const auto unanswered = internal::Post("http://speech.invalid/x", "text/plain", "request");
  EXPECT_TRUE(ErrorText(unanswered).starts_with("Post \"http://speech.invalid/x\": "))
      << ErrorText(unanswered);
}

}  // namespace
}  // namespace speechsdk
