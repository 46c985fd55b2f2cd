// The built speakd with an access token: only a request that presents it is routed (GET /health
// excepted); every other gets 401 with the challenge, reaches neither the cloud nor the player,
// and has its line in the request log. The token comes from the environment or from a credential
// file, and never shows in a record.
#include <expected>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "speechsdk/protocol.h"
#include "support/fake_cloud.h"

namespace speakd::e2e {
namespace {

using speechsdk::protocol::kSynthesisPath;
using testing::FakeCloud;

constexpr std::string_view kToken = "k1tchen-d00r-t0ken";

class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(Dir("bin"));
    std::filesystem::create_directory(Dir("player"));
    std::filesystem::create_symlink(FAKE_PLAYER_BINARY, Dir("bin/mplayer"));
  }

  std::string Dir(std::string_view sub) const { return dir.Path() + "/" + std::string(sub); }

  ProcessOptions Options() const {
    ProcessOptions o;
    o.binary = SPEAKD_BINARY;
    o.emulator = SPEAKD_EMULATOR;
    o.stdout_path = Dir("stdout");
    o.stderr_path = Dir("stderr");
    o.env = CloudEnvironment("id", "secret", cloud.BaseURL(), cloud.CAFile());
    o.env["PATH"] = Dir("bin");
    o.env["FAKE_PLAYER_DIR"] = Dir("player");
    // Debug mode: every notice the server can write is written, so the check of the records
    // below covers them too.
    o.env["SPEAKD_MODE"] = "debug";
    return o;
  }

  void Start(const ProcessOptions& options) {
    auto started = StartSpeakd(options, kStartWait);
    if (started.has_value()) {
      speakd.emplace(std::move(*started));
      return;
    }
    FAIL() << started.error() << "\n" << ReadFile(Dir("stderr"));
  }

  // One request with an Authorization header (none when empty).
  std::expected<HttpResponse, std::string> Send(std::string_view target,
                                                std::string_view authorization,
                                                std::string_view method = "GET") {
    auto c = HttpConnection::Connect(speakd->port);
    if (!c) return std::unexpected(c.error());
    std::string request =
        std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!authorization.empty()) request += "Authorization: " + std::string(authorization) + "\r\n";
    request += method == "POST" ? "Content-Length: 0\r\n\r\n" : "\r\n";
    if (!c->Send(request)) return std::unexpected("cannot send");
    return c->Receive(kAnswerWait);
  }

  int Runs() const {
    int n = 0;
    while (n < 100 && Exists(Dir("player") + "/run-" + std::to_string(n + 1) + "/argv")) ++n;
    return n;
  }
  std::size_t Syntheses() const { return cloud.RequestsTo(std::string(kSynthesisPath)).size(); }

  // The request log's lines with this status; the line is written once the answer is out, so the
  // last one may trail it a little.
  int Logged(int status, int at_least) const {
    const std::string mark = "| " + std::to_string(status) + " |";
    int n = 0;
    for (int i = 0; i < 2000; ++i) {
      n = 0;
      for (const std::string& line : Lines(ReadFile(Dir("stdout")))) {
        n += line.find(mark) != std::string::npos;
      }
      if (n >= at_least) break;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return n;
  }

  FakeCloud cloud;
  const TempDir dir = TempDir::Make("speakd-access-e2e").value();
  std::optional<Speakd> speakd;
};

void ExpectUnauthorized(const HttpResponse& r) {
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "unauthorized\n");
  EXPECT_EQ(r.Header("WWW-Authenticate"), R"(Bearer realm="speakd")");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(AccessTest, OnlyTheRightBearerTokenIsServed) {
  auto options = Options();
  options.env["SPEAKD_ACCESS_TOKEN"] = std::string(kToken);
  Start(options);
  const std::string right = "Bearer " + std::string(kToken);
  const std::string basic = "Basic " + std::string("aWQ6") + std::string(kToken);

  const struct {
    const char* name;
    std::string target;
    std::string authorization;
    std::string method = "GET";
  } refused[] = {
      {"no header", "/?q=one", ""},
      {"wrong token", "/?q=one", "Bearer k1tchen-d00r-t0kem"},
      {"a token of another length", "/?q=one", right + "x"},
      {"a prefix of the token", "/?q=one", right.substr(0, right.size() - 1)},
      {"the token in a Basic header", "/?q=one", "Basic " + std::string(kToken)},
      {"a Basic header", "/?q=one", basic},
      {"the token without its scheme", "/?q=one", std::string(kToken)},
      {"an unknown path", "/nowhere", ""},
      {"another method", "/", "", "POST"},
      {"a path one slash off a route", "//", ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const auto r = Send(c.target, c.authorization, c.method);
    ASSERT_TRUE(r.has_value()) << r.error();
    ExpectUnauthorized(*r);
  }
  // Nothing spoken, nothing asked of the cloud, each refusal in the request log.
  EXPECT_EQ(Syntheses(), 0u);
  EXPECT_EQ(Runs(), 0);
  const int refusals = static_cast<int>(std::size(refused));
  EXPECT_EQ(Logged(401, refusals), refusals);

  // With the token: spoken, and an unknown path is the usual 404.
  const auto spoken = Send("/?q=one", right);
  ASSERT_TRUE(spoken.has_value()) << spoken.error();
  EXPECT_EQ(spoken->status, 200);
  EXPECT_EQ(spoken->body, "ok");
  EXPECT_FALSE(spoken->Header("WWW-Authenticate").has_value());
  EXPECT_EQ(Syntheses(), 1u);
  EXPECT_EQ(Runs(), 1);
  const auto missing = Send("/nowhere", right);
  ASSERT_TRUE(missing.has_value()) << missing.error();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found");
  EXPECT_EQ(Logged(200, 1), 1);
  EXPECT_EQ(Logged(404, 1), 1);

  // The player never inherits it, and no record, request log line or notice shows it.
  for (const std::string& line : Lines(ReadFile(Dir("player") + "/run-1/env"))) {
    EXPECT_FALSE(line.starts_with("SPEAKD_ACCESS_TOKEN")) << line;
  }
  for (const char* file : {"stdout", "stderr"}) {
    const std::string text = ReadFile(Dir(file));
    EXPECT_EQ(text.find(kToken), std::string::npos) << file << ":\n" << text;
  }
}

// The health check is for monitors that hold no token. Where the service has no such route, the
// exemption shows as the usual 404 instead of a 401.
TEST_F(AccessTest, GetHealthNeedsNoToken) {
  auto options = Options();
  options.env["SPEAKD_ACCESS_TOKEN"] = std::string(kToken);
  Start(options);
  const auto r = Send("/health", "");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
  EXPECT_FALSE(r->Header("WWW-Authenticate").has_value());
  const auto posted = Send("/health", "", "POST");
  ASSERT_TRUE(posted.has_value()) << posted.error();
  ExpectUnauthorized(*posted);
}

// The credential file wins over the variable, as for the cloud's keys; its line end is not part
// of the token.
TEST_F(AccessTest, TheCredentialFileHoldsTheToken) {
  std::filesystem::create_directory(Dir("credentials"));
  WriteFile(Dir("credentials/access_token"), "from-the-file\n");
  auto options = Options();
  options.env["CREDENTIALS_DIRECTORY"] = Dir("credentials");
  options.env["SPEAKD_ACCESS_TOKEN"] = "from-the-variable";
  Start(options);

  const auto variable = Send("/?q=one", "Bearer from-the-variable");
  ASSERT_TRUE(variable.has_value()) << variable.error();
  ExpectUnauthorized(*variable);
  const auto file = Send("/?q=one", "Bearer from-the-file");
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(Runs(), 1);
  for (const std::string& line : Lines(ReadFile(Dir("player") + "/run-1/env"))) {
    EXPECT_FALSE(line.starts_with("SPEAKD_ACCESS_TOKEN")) << line;
    EXPECT_FALSE(line.starts_with("CREDENTIALS_DIRECTORY")) << line;
  }
  for (const char* file_name : {"stdout", "stderr"}) {
    const std::string text = ReadFile(Dir(file_name));
    EXPECT_EQ(text.find("from-the-"), std::string::npos) << file_name << ":\n" << text;
  }
}

// Unset or empty, nothing is asked of a caller.
TEST_F(AccessTest, WithoutATokenEveryCallerIsServed) {
  auto options = Options();
  options.env["SPEAKD_ACCESS_TOKEN"] = "";
  Start(options);
  const auto r = Send("/?q=one", "");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->Header("WWW-Authenticate").has_value());
}

}  // namespace
}  // namespace speakd::e2e
