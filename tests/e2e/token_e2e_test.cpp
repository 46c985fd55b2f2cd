// The built speakd binary against a fake cloud whose token lives a second: a long-lived service
// asks for a new token once the one it holds is due, and keeps one for as long as it lives.
#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "speechsdk/protocol.h"
#include "support/fake_cloud.h"

namespace speakd::e2e {
namespace {

using testing::FakeCloud;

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

}  // namespace
}  // namespace speakd::e2e
