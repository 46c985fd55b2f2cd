/*
 * Turns flag values and environment variables into a checked Config, and an endpoint back into the
 * settings that are printed. MakeConfig takes the flags first and the key pair last, and the first
 * problem ends it with a message. ParseListen and BaseURL mirror each other: one strips the
 * brackets of an IPv6 address, the other puts them back. ServiceSettings needs the port actually
 * bound, since port 0 is accepted here.
 */
#include "standin/options.h"

#include "cloudsim/server.h"
#include "standin/speech.h"
#include "util/port.h"

namespace speakd::standin {

std::span<const flags::Option> CommandLineOptions() {
  // Static because the returned span points into this array, which must outlive the call.
  static const flags::Option options[] = {
      {"listen", "127.0.0.1:8443", "loopback address and port to serve on (port 0: any free one)"},
      {"state-dir", "",
       "directory for the generated certificate (default $XDG_STATE_HOME/speech-cloud-standin, "
       "else ~/.local/state/speech-cloud-standin)"},
      {"cert", "", "PEM certificate chain to serve instead of a generated one (with -key)"},
      {"key", "", "PEM private key of -cert"},
      {"model-dir", std::string(kDefaultModelDir),
       "directory of the pocketsphinx English model that recognises speech (en-us, en-us.lm.bin, "
       "cmudict-en-us.dict)"},
  };
  return options;
}

std::expected<Endpoint, std::string> ParseListen(std::string_view text) {
  // The last colon is the separator, as an IPv6 host has its own: "[::1]:8443" gives "[::1]" and
  // "8443".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected("listen address " + std::string(text) + ": missing port");
  }
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const auto port = util::ParsePort(port_text);
  if (!port) return std::unexpected("listen address " + std::string(text) + ": bad port");
  // Mapped here without a name lookup, so the loopback test below sees a numeric address.
  const std::string address = host == "localhost" ? "127.0.0.1" : std::string(host);
  if (!cloudsim::IsLoopbackAddress(address)) {
    return std::unexpected("refusing to listen on " + std::string(text) +
                           ": not a loopback address (this stand-in is for one machine only)");
  }
  return Endpoint{.address = address, .port = *port};
}

std::expected<Config, std::string> MakeConfig(
    const std::map<std::string, std::string, std::less<>>& values, const Getenv& getenv) {
  const auto value = [&values](const char* name) {
    const auto it = values.find(name);
    // An absent flag reads as an empty one, so the tests below have one case to handle.
    return it == values.end() ? std::string() : it->second;
  };
  Config config;
  auto listen = ParseListen(value("listen"));
  if (!listen) return std::unexpected(listen.error());
  config.listen = std::move(*listen);

  config.cert_file = value("cert");
  config.key_file = value("key");
  // True when exactly one of the two is given.
  if (config.cert_file.empty() != config.key_file.empty()) {
    return std::unexpected(std::string("-cert and -key go together"));
  }
  config.state_dir = value("state-dir");
  // With a given certificate no state directory is used, so neither variable is needed. An empty
  // variable counts as unset: an empty XDG_STATE_HOME falls through to HOME.
  if (config.state_dir.empty() && config.cert_file.empty()) {
    if (auto xdg = getenv("XDG_STATE_HOME"); xdg && !xdg->empty()) {
      config.state_dir = *xdg + "/speech-cloud-standin";
    } else if (auto home = getenv("HOME"); home && !home->empty()) {
      config.state_dir = *home + "/.local/state/speech-cloud-standin";
    } else {
      return std::unexpected(std::string("no HOME: give -state-dir"));
    }
  }

  config.model_dir = value("model-dir");
  if (config.model_dir.empty()) config.model_dir = kDefaultModelDir;

  config.credentials.api_key = getenv("SPEAKD_API_KEY").value_or("");
  config.credentials.secret_key = getenv("SPEAKD_SECRET_KEY").value_or("");
  if (config.credentials.api_key.empty() || config.credentials.secret_key.empty()) {
    return std::unexpected(std::string(
        "set SPEAKD_API_KEY and SPEAKD_SECRET_KEY to the key pair this stand-in is to accept"));
  }
  return config;
}

std::string BaseURL(const Endpoint& endpoint) {
  const bool v6 = endpoint.address.find(':') != std::string::npos;
  return "https://" + (v6 ? "[" + endpoint.address + "]" : endpoint.address) + ":" +
         std::to_string(endpoint.port);
}

// One server answers all three operations, hence the same base URL three times.
std::string ServiceSettings(const Endpoint& endpoint, std::string_view ca_file) {
  const std::string base = BaseURL(endpoint);
  return "SPEAKD_TOKEN_BASE_URL=" + base + "\nSPEAKD_TTS_BASE_URL=" + base +
         "\nSPEAKD_ASR_BASE_URL=" + base + "\nSPEAKD_CA_FILE=" + std::string(ca_file) + "\n";
}

}  // namespace speakd::standin
