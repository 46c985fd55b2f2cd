// The stand-in's command line and environment.
//
//   speech-cloud-standin [--listen 127.0.0.1:8443] [--state-dir DIR] [--cert FILE --key FILE]
//                        [--model-dir DIR]
//
// The key pair it accepts comes from the environment, under the names the speak service reads
// (SPEAKD_API_KEY, SPEAKD_SECRET_KEY), so that one environment configures both; both must be set.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "flags/flags.h"
#include "standin/standin.h"

namespace speakd::standin {

struct Endpoint {
  std::string address;  // a numeric loopback address
  std::uint16_t port = 0;
};

struct Config {
  Endpoint listen;
  std::string state_dir;  // where the generated certificate is kept; unused with cert_file
  std::string cert_file;  // a given certificate chain and its key, both or neither
  std::string key_file;
  Credentials credentials;
  std::string model_dir;  // the English speech model the recognizer uses
};

using Getenv = std::function<std::optional<std::string>(const char* name)>;

// The options for flags::Parse.
std::span<const flags::Option> CommandLineOptions();

// "host:port" or "[v6]:port": the host a numeric loopback address or "localhost" (127.0.0.1), the
// port a decimal number up to 65535 (0 picks a free one). The error text says what is wrong.
[[nodiscard]] std::expected<Endpoint, std::string> ParseListen(std::string_view text);

// The configuration from parsed option values and the environment (for the credentials and, when
// --state-dir is not given, XDG_STATE_HOME or HOME).
[[nodiscard]] std::expected<Config, std::string> MakeConfig(
    const std::map<std::string, std::string, std::less<>>& values, const Getenv& getenv);

// "https://127.0.0.1:8443", or "https://[::1]:8443".
std::string BaseURL(const Endpoint& endpoint);

// The lines a speak service's environment needs to use this stand-in, each "NAME=value\n".
std::string ServiceSettings(const Endpoint& endpoint, std::string_view ca_file);

}  // namespace speakd::standin
