// The built speakd binary against a fake cloud whose token lives a second: a long-lived service
// asks for a new token once the one it holds is due, and keeps one for as long as it lives. And
// against a token endpoint that hangs while the held token is due but still works.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "speechsdk/protocol.h"
#include "support/fake_cloud.h"

namespace speakd::e2e {
namespace {

using testing::FakeAnswer;
using testing::FakeCloud;
using testing::FakeRequest;

struct Case {
  const char* name;
  std::optional<std::string> expires_in;  // the grant's expires_in; nullopt: the usual 30 days
  std::size_t token_requests;             // for two texts 1.5 s apart
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TokenLifetimeTest : public ::testing::TestWithParam<Case> {};

TEST_P(TokenLifetimeTest, TwoTextsApartAskForATokenAsItsLifetimeSays) {
  FakeCloud cloud(FakeCloud::Options{.token_expires_in = GetParam().expires_in});
  const auto dir = TempDir::Make("speakd-token-e2e");
  ASSERT_TRUE(dir.has_value());
  const std::string bin = dir->Path() + "/bin";
  std::filesystem::create_directory(bin);
  // The stand-in player without FAKE_PLAYER_DIR plays nothing and exits 0 at once.
  std::filesystem::create_symlink(FAKE_PLAYER_BINARY, bin + "/mplayer");

  ProcessOptions options;
  options.binary = SPEAKD_BINARY;
  options.emulator = SPEAKD_EMULATOR;
  options.stderr_path = dir->Path() + "/stderr";
  options.env = CloudEnvironment("id", "secret", cloud.BaseURL(), cloud.CAFile());
  options.env["PATH"] = bin;
  auto speakd = StartSpeakd(options, kStartWait);
  ASSERT_TRUE(speakd.has_value()) << speakd.error() << "\n" << ReadFile(options.stderr_path);

  for (const char* text : {"one", "two"}) {
    SCOPED_TRACE(text);
    if (std::string_view(text) == "two") std::this_thread::sleep_for(milliseconds(1500));
    auto c = HttpConnection::Connect(speakd->port);
    ASSERT_TRUE(c.has_value()) << c.error();
    const auto r = c->Get("/?q=" + std::string(text), kAnswerWait);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_EQ(cloud.RequestsTo(speechsdk::protocol::kTokenPath).size(), GetParam().token_requests);
  EXPECT_EQ(cloud.RequestsTo(speechsdk::protocol::kSynthesisPath).size(), 2u);
}

const Case kCases[] = {
    {"OneSecond", "1", 2},
    {"DefaultLifetime", std::nullopt, 1},
};
INSTANTIATE_TEST_SUITE_P(Rows, TokenLifetimeTest, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

// The token lives 20 s and is due for renewal after 18 s. The renewal at the second text finds the
// endpoint hung: the text is spoken at once with the old token (far sooner than the 120 s an
// exchange may take: kAnswerWait is 30 s) and one record says why. The third text comes after the
// token's end and waits for a fresh one.
TEST(TokenRenewalTest, AHungRenewalCostsTheTextNoLongWaitWhileTheTokenWorks) {
  FakeCloud cloud;
  std::atomic<int> grants = 0;
  std::atomic<bool> hung = false;
  cloud.On(speechsdk::protocol::kTokenPath, [&](const FakeRequest&) {
    FakeAnswer a{
        .content_type = "application/json",
        .body = R"({"access_token":"token-)" + std::to_string(++grants) + R"(","expires_in":20})"};
    // Far beyond any limit of the client; the fake's end cuts it short.
    if (hung) a.delay = std::chrono::minutes(10);
    return a;
  });
  const auto dir = TempDir::Make("speakd-renewal-e2e");
  ASSERT_TRUE(dir.has_value());
  const std::string bin = dir->Path() + "/bin";
  std::filesystem::create_directory(bin);
  std::filesystem::create_symlink(FAKE_PLAYER_BINARY, bin + "/mplayer");

  ProcessOptions options;
  options.binary = SPEAKD_BINARY;
  options.emulator = SPEAKD_EMULATOR;
  options.stderr_path = dir->Path() + "/stderr";
  options.env = CloudEnvironment("id", "secret", cloud.BaseURL(), cloud.CAFile());
  options.env["PATH"] = bin;
  auto speakd = StartSpeakd(options, kStartWait);
  ASSERT_TRUE(speakd.has_value()) << speakd.error() << "\n" << ReadFile(options.stderr_path);

  const auto speak = [&speakd](const std::string& text) {
    SCOPED_TRACE(text);
    auto c = HttpConnection::Connect(speakd->port);
    ASSERT_TRUE(c.has_value()) << c.error();
    const auto r = c->Get("/?q=" + text, kAnswerWait);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
  };
  speak("one");
  // The grant came before this answer, so the token is due when the sleep ends.
  std::this_thread::sleep_for(milliseconds(18'200));
  hung = true;
  speak("two");
  hung = false;
  speak("three");

  const auto tokens = cloud.RequestsTo(speechsdk::protocol::kTokenPath);
  EXPECT_EQ(tokens.size(), 3u);
  std::vector<std::string> used;
  for (const auto& r : cloud.RequestsTo(speechsdk::protocol::kSynthesisPath)) {
    used.push_back(testing::Form(r).at("tok"));
  }
  EXPECT_EQ(used, (std::vector<std::string>{"token-1", "token-1", "token-3"}));

  std::vector<std::string> renewal_errors;
  for (const std::string& r : Records(ReadFile(options.stderr_path))) {
    if (r.find("token renewal error") != std::string::npos) renewal_errors.push_back(r);
  }
  ASSERT_EQ(renewal_errors.size(), 1u);
  const std::string head = "level=error msg=\"token renewal error: Post \\\"" + cloud.BaseURL() +
                           std::string(speechsdk::protocol::kTokenPath) + "\\\": ";
  EXPECT_TRUE(renewal_errors[0].starts_with(head)) << renewal_errors[0];
}

}  // namespace
}  // namespace speakd::e2e
