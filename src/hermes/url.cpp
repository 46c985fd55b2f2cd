// The broker's URL. Its errors never quote the URL: a password pasted into it by mistake must not
// reach a log.
#include "hermes/bridge.h"
#include "util/ascii.h"
#include "util/port.h"

namespace speakd::hermes {
namespace {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAlnum(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A host name or an IPv4 address: letters, digits, '-', '.' and '_' (some local names have one).
bool IsHostName(std::string_view host) {
  if (host.empty()) return false;
  for (const char c : host) {
    if (!IsAlnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// The inside of [...]: hexadecimal groups and colons, an IPv4 tail allowed.
bool IsIpv6Address(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return false;
  for (const char c : host) {
    if (!IsDigit(c) && !(util::ToLower(c) >= 'a' && util::ToLower(c) <= 'f') && c != ':' &&
        c != '.') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::expected<BrokerEndpoint, std::string> ParseBrokerUrl(std::string_view url) {
  BrokerEndpoint endpoint;
  const auto scheme_end = url.find("://");
  const std::string_view scheme = url.substr(0, scheme_end);
  if (scheme_end != std::string_view::npos && util::EqualsIgnoreCase(scheme, "mqtt")) {
    endpoint.port = 1883;
  } else if (scheme_end != std::string_view::npos && util::EqualsIgnoreCase(scheme, "mqtts")) {
    endpoint.tls = true;
    endpoint.port = 8883;
  } else {
    return std::unexpected("the URL must start with mqtt:// or mqtts://");
  }
  std::string_view rest = url.substr(scheme_end + 3);
  // '@' has no other place in these URLs: whatever stands before it is a user or a password.
  if (rest.find('@') != std::string_view::npos) {
    return std::unexpected(
        "a user or password does not belong in the URL: set SPEAKD_MQTT_USERNAME and "
        "SPEAKD_MQTT_PASSWORD");
  }
  const auto authority_end = rest.find_first_of("/?#");
  if (authority_end != std::string_view::npos && rest.substr(authority_end) != "/") {
    return std::unexpected("nothing may follow the host and port but a \"/\"");
  }
  std::string_view authority = rest.substr(0, authority_end);

  std::string_view port_text;
  bool has_port = false;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("the IPv6 address has no \"]\"");
    endpoint.host = authority.substr(1, close - 1);
    if (!IsIpv6Address(endpoint.host)) {
      return std::unexpected("the host in brackets is not an IPv6 address");
    }
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) {
      return std::unexpected("only a port may follow the IPv6 address");
    }
    has_port = !after.empty();
    port_text = after.substr(has_port ? 1 : 0);
  } else {
    const auto colon = authority.find(':');
    endpoint.host = authority.substr(0, colon);
    const bool colons = colon != authority.rfind(':');
    if (endpoint.host.empty() && !colons) return std::unexpected("the URL has no host");
    if (colons || !IsHostName(endpoint.host)) {
      return std::unexpected("the host is not a name or an address (an IPv6 one goes in brackets)");
    }
    has_port = colon != std::string_view::npos;
    if (has_port) port_text = authority.substr(colon + 1);
  }
  if (has_port) {
    const auto port = util::ParsePort(port_text);
    if (!port || *port == 0) return std::unexpected("the port must be a number from 1 to 65535");
    endpoint.port = *port;
  }
  return endpoint;
}

}  // namespace speakd::hermes
