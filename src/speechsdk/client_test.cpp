#include "speechsdk/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "http.h"
#include "test_fixture.h"

namespace speechsdk {
namespace {

using testing::CloudTest;
using testing::FakeAnswer;
using testing::FakeCloud;
using testing::FakeRequest;

constexpr const char* kTokenPath = "/oauth/2.0/token";

FakeAnswer Json(std::string body, int status = 200) {
  FakeAnswer a;
  a.status = status;
  a.content_type = "application/json";
  a.body = std::move(body);
  return a;
}

using AuthTest = CloudTest;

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
  for (const auto& [name, value] : r.headers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(allowed.contains(lower)) << "unexpected header " << name << ": " << value;
  }
}

TEST_F(AuthTest, RefusalsGiveTheDescriptionAndStoreNoToken) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"access_token":"t","error":"bad","error_description":"both"})", "授权失败:both"},
      {R"({"error":""})", "授权失败:"},
      {R"({"error":"invalid_client","error_description":"unknown client id"})",
       "授权失败:unknown client id"},
      {R"({"access_token":""})", "授权失败:"},
      {"null", "授权失败:"},
  };
  for (const auto& [body, want] : cases) {
    cloud.On(kTokenPath, [body](const FakeRequest&) { return Json(body, 401); });
    auto client = NewClient("id", "secret");
    const auto result = client->Auth();
    ASSERT_FALSE(result.has_value()) << body;
    EXPECT_EQ(result.error().Text(), want);
    EXPECT_EQ(client->AccessToken, "");
  }
}

TEST_F(AuthTest, AFailedAttemptIsRetriedOnTheNextCall) {
  int calls = 0;
  cloud.On(kTokenPath, [&calls](const FakeRequest&) {
    return ++calls == 1 ? Json(R"({"error":"busy","error_description":"try later"})")
                        : Json(R"({"access_token":"second"})");
  });
  auto client = NewClient("id", "secret");
  EXPECT_FALSE(client->Auth().has_value());
  ASSERT_TRUE(client->Auth().has_value());
  EXPECT_EQ(client->AccessToken, "second");
  EXPECT_EQ(cloud.RequestsTo(kTokenPath).size(), 2u);
}

TEST_F(AuthTest, EmptyCredentialsAreSentAsEmptyValues) {
  auto client = NewClient("", "");
  ASSERT_TRUE(client->Auth().has_value());
  EXPECT_EQ(cloud.RequestsTo(kTokenPath).at(0).body,
            "client_id=&client_secret=&grant_type=client_credentials");
}

struct CountingAuthorizer : Authorizer {
  Status Authorize(Client& client) override {
    ++calls;
    client.AccessToken = "stub-token";
    return {};
  }
  int calls = 0;
};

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
  FakeCloud plain(FakeCloud::Options{.tls = false});
  Settings s = testing::SettingsFor(cloud);
  s.TokenBaseURL = plain.BaseURL();
  ASSERT_TRUE(Configure(s).has_value());
  auto client = NewClient("id", "secret");
  const auto result = client->Auth();
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().Text().find("https"), std::string::npos) << result.error().Text();
  EXPECT_EQ(result.error().Text().find("secret"), std::string::npos);
  EXPECT_TRUE(plain.Requests().empty());
}

TEST_F(AuthTest, TransportFailuresNameMethodAndAddress) {
  Settings s = testing::SettingsFor(cloud);
  s.TokenBaseURL = "https://127.0.0.1:" + std::to_string(testing::ClosedPort());
  ASSERT_TRUE(Configure(s).has_value());
  const auto refused = NewClient("id", "secret")->Auth();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Text().starts_with("Post \"" + s.TokenBaseURL + kTokenPath + "\": "))
      << refused.error().Text();

  // Without our CA the fake's certificate is not trusted.
  s = testing::SettingsFor(cloud);
  s.CAFile = "";
  ASSERT_TRUE(Configure(s).has_value());
  const auto untrusted = NewClient("id", "secret")->Auth();
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().Text().starts_with("Post \"" + cloud.BaseURL() + kTokenPath))
      << untrusted.error().Text();
  EXPECT_TRUE(cloud.RequestsTo(kTokenPath).empty());
}

TEST_F(AuthTest, GzipAnswersAreUnpacked) {
  cloud.On(kTokenPath, [](const FakeRequest&) {
    FakeAnswer a = Json(R"({"access_token":"zipped"})");
    a.gzip = true;
    return a;
  });
  auto client = NewClient("id", "secret");
  ASSERT_TRUE(client->Auth().has_value());
  EXPECT_EQ(client->AccessToken, "zipped");
}

TEST_F(AuthTest, FollowsA302AsGetWithoutBody) {
  cloud.On(kTokenPath, [](const FakeRequest&) {
    FakeAnswer a;
    a.status = 302;
    a.headers = {{"Location", "/elsewhere?x=1"}};
    return a;
  });
  cloud.On("/elsewhere", [](const FakeRequest&) { return Json(R"({"access_token":"moved"})"); });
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
  cloud.On(kTokenPath, [](const FakeRequest&) {
    FakeAnswer a;
    a.status = 301;
    a.headers = {{"Location", "/oauth/2.0/token"}};
    return a;
  });
  const auto result = NewClient("id", "secret")->Auth();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Text().ends_with("stopped after 10 redirects"))
      << result.error().Text();
  EXPECT_TRUE(result.error().Text().starts_with("Post \"")) << result.error().Text();
  EXPECT_EQ(cloud.RequestsTo(kTokenPath).size(), 11u);
}

TEST_F(AuthTest, BadAnswersGiveErrorsNotCrashes) {
  const std::vector<FakeAnswer> answers = {
      Json(""),
      Json("<html>gateway</html>", 502),
      Json(R"({"access_token":12})"),
      Json(R"({"ACCESS_TOKEN":["x"]})"),
      Json(R"({"error_description":{"a":1}})"),
      Json(R"([1,2,3])"),
      Json(R"({"access_token":"unterminated)"),
      Json(std::string(200, '[')),
      [] {
        FakeAnswer a = Json(R"({"access_token":"this answer is cut short"})");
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

TEST_F(AuthTest, AHugeAnswerIsRefused) {
  cloud.On(kTokenPath,
           [](const FakeRequest&) { return Json(std::string(internal::kMaxBodyBytes + 1, ' ')); });
  const auto result = NewClient("id", "secret")->Auth();
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().Text().find("larger than"), std::string::npos) << result.error().Text();
}

TEST_F(AuthTest, TimeLimitsEndStalledExchanges) {
  Settings s = testing::SettingsFor(cloud);
  s.ExchangeTimeout = std::chrono::milliseconds(300);
  ASSERT_TRUE(Configure(s).has_value());
  cloud.On(kTokenPath, [](const FakeRequest&) {
    FakeAnswer a = Json(R"({"access_token":"late"})");
    a.delay = std::chrono::milliseconds(1500);
    return a;
  });
  const auto late = NewClient("id", "secret")->Auth();
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Text().starts_with("Post \"")) << late.error().Text();

  // A peer that accepts the connection but never completes the TLS handshake.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  s = testing::SettingsFor(cloud);
  s.TokenBaseURL = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  s.TLSHandshakeTimeout = std::chrono::milliseconds(300);
  ASSERT_TRUE(Configure(s).has_value());
  const auto stalled = NewClient("id", "secret")->Auth();
  close(fd);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_TRUE(stalled.error().Text().ends_with("TLS handshake timeout")) << stalled.error().Text();
}

TEST(DecodeAuthResponse, KeysIgnoreCaseAndNullLeavesEmpty) {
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

}  // namespace
}  // namespace speechsdk
