/*
 * Checks the option code without a server, files or the real environment: listen addresses from a
 * table, configuration from a map that plays the environment, and the printed settings as whole
 * strings. Several error texts are compared word for word, so rewording a message means changing
 * it here too.
 */
#include "standin/options.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace speakd::standin {
namespace {

TEST(ParseListenTest, Cases) {
  // The accepted rows cover both ends of the port range, 0 and 65535, and a loopback address other
  // than 127.0.0.1. The refused rows have first a wrong host, then a missing or malformed port;
  // their port column is not compared.
  const struct {
    std::string_view text;
    std::string address;  // empty: refused
    std::uint16_t port;
  } cases[] = {
      {"127.0.0.1:8443", "127.0.0.1", 8443},
      {"localhost:0", "127.0.0.1", 0},
      {"[::1]:65535", "::1", 65535},
      {"127.9.9.9:1", "127.9.9.9", 1},
      {"0.0.0.0:8443", "", 0},
      {":8443", "", 0},
      {"192.168.1.2:8443", "", 0},
      {"[::]:8443", "", 0},
      {"example.com:8443", "", 0},
      {"127.0.0.1", "", 0},
      {"127.0.0.1:", "", 0},
      {"127.0.0.1:65536", "", 0},
      {"127.0.0.1:-1", "", 0},
      {"127.0.0.1:80x", "", 0},
  };
  for (const auto& c : cases) {
    const auto got = ParseListen(c.text);
    if (c.address.empty()) {
      // A refused row passes whichever check refused it; only the separate comparison after the
      // loop looks at the message.
      EXPECT_FALSE(got.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
    EXPECT_EQ(got->address, c.address);
    EXPECT_EQ(got->port, c.port);
  }
  EXPECT_EQ(ParseListen("10.0.0.1:1").error(),
            "refusing to listen on 10.0.0.1:1: not a loopback address (this stand-in is for one "
            "machine only)");
}

// One environment and one set of values are changed step by step, and each expectation builds on
// the changes before it, so the order of the steps matters.
TEST(MakeConfigTest, CredentialsCertificateAndStateDirectory) {
  std::map<std::string, std::string> env = {
      {"SPEAKD_API_KEY", "k"}, {"SPEAKD_SECRET_KEY", "s"}, {"HOME", "/home/u"}};
  // The map is captured by reference, so later edits to it are seen by the next MakeConfig call.
  const Getenv getenv = [&env](const char* name) -> std::optional<std::string> {
    const auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  std::map<std::string, std::string, std::less<>> values = {
      {"listen", "127.0.0.1:8443"}, {"state-dir", ""}, {"cert", ""}, {"key", ""}};

  auto config = MakeConfig(values, getenv);
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->state_dir, "/home/u/.local/state/speech-cloud-standin");
  EXPECT_EQ(config->credentials.api_key, "k");
  EXPECT_EQ(config->credentials.secret_key, "s");
  EXPECT_EQ(config->model_dir, "/usr/share/pocketsphinx/model/en-us");
  // Until here the values had no model-dir at all, which gave the default directory.
  values["model-dir"] = "/models/en";
  EXPECT_EQ(MakeConfig(values, getenv)->model_dir, "/models/en");
  // HOME is still set, so this shows that XDG_STATE_HOME wins over it; the next step shows the
  // flag winning over both.
  env["XDG_STATE_HOME"] = "/state";
  EXPECT_EQ(MakeConfig(values, getenv)->state_dir, "/state/speech-cloud-standin");
  values["state-dir"] = "here";
  EXPECT_EQ(MakeConfig(values, getenv)->state_dir, "here");

  values["cert"] = "c.pem";
  EXPECT_EQ(MakeConfig(values, getenv).error(), "-cert and -key go together");
  // The two files do not exist as far as this test is concerned: MakeConfig checks only that both
  // names are given and opens neither.
  values["key"] = "k.pem";
  EXPECT_TRUE(MakeConfig(values, getenv).has_value());

  // Everything else is valid by now, so the credentials are the only possible complaint.
  env.erase("SPEAKD_SECRET_KEY");
  EXPECT_EQ(MakeConfig(values, getenv).error(),
            "set SPEAKD_API_KEY and SPEAKD_SECRET_KEY to the key pair this stand-in is to accept");
}

// The whole string is compared, so the order of the lines and the final newline are fixed as well.
TEST(ServiceSettingsTest, Lines) {
  EXPECT_EQ(ServiceSettings({.address = "127.0.0.1", .port = 8443}, "/s/ca.pem"),
            "SPEAKD_TOKEN_BASE_URL=https://127.0.0.1:8443\n"
            "SPEAKD_TTS_BASE_URL=https://127.0.0.1:8443\n"
            "SPEAKD_ASR_BASE_URL=https://127.0.0.1:8443\n"
            "SPEAKD_CA_FILE=/s/ca.pem\n");
  EXPECT_EQ(BaseURL({.address = "::1", .port = 1}), "https://[::1]:1");
}

}  // namespace
}  // namespace speakd::standin
