/*
 * Picks a proxy variable by scheme, then looks for a reason to go direct: a loopback host first,
 * then each exception entry until one matches. Host and entries are normalized alike, so names
 * compare as lower-case text, while addresses compare as bytes whatever their spelling. Nothing is
 * cached, so each call reads the variables again through env.
 */
#include "proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "util/ascii.h"

namespace speechsdk::internal {
namespace {

// An IPv4 or IPv6 address as 16 bytes (IPv4 mapped into IPv6), for comparisons.
using Address = std::array<unsigned char, 16>;

std::optional<Address> ParseIP(const std::string& s) {
  Address a{};
  if (inet_pton(AF_INET6, s.c_str(), a.data()) == 1) return a;
  unsigned char v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    a[10] = a[11] = 0xFF;
    std::memcpy(a.data() + 12, v4, 4);
    return a;
  }
  return std::nullopt;
}

bool IsLoopback(const Address& a) {
  static constexpr Address kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const bool v4 = std::all_of(a.begin(), a.begin() + 10, [](unsigned char b) { return b == 0; }) &&
                  a[10] == 0xFF && a[11] == 0xFF;
  return a == kV6Loopback || (v4 && a[12] == 127);
}

// "10.0.0.0/8" or "fd00::/8" containing ip.
std::optional<bool> CidrContains(const std::string& entry, const Address& ip) {
  const auto slash = entry.find('/');
  // nullopt means the entry is not a range and may still match another way; false means it is a
  // range without ip.
  if (slash == std::string::npos) return std::nullopt;
  const auto net = ParseIP(entry.substr(0, slash));
  const std::string bits_text = entry.substr(slash + 1);
  // At most three digits, and nothing else, keeps atoi within int.
  if (!net || bits_text.empty() || bits_text.size() > 3 ||
      !std::all_of(bits_text.begin(), bits_text.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int bits = std::atoi(bits_text.c_str());
  const bool v4 = entry.find(':') == std::string::npos;
  if (bits > (v4 ? 32 : 128)) return std::nullopt;
  if (v4) bits += 96;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // With /12 on IPv4, 4 bits remain for the last byte compared, and the cast cuts 0xFF0 to the
    // mask 0xF0.
    const unsigned char mask = bits >= 8 ? 0xFF : static_cast<unsigned char>(0xFF << (8 - bits));
    if (((*net)[i] & mask) != (ip[i] & mask)) return false;
  }
  return true;
}

// An entry or a host as it is compared: ASCII white space trimmed, A to Z lowered.
std::string Normalize(std::string_view s) {
  return speakd::util::ToLower(speakd::util::Trim(s, speakd::util::kAsciiSpace));
}

std::string FirstNonEmpty(const EnvLookup& env, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (auto v = env(name); v && !v->empty()) return *v;
  }
  return "";
}

// Whether one NO_PROXY entry exempts host:port.
bool Exempts(std::string entry, const std::string& host, const std::optional<Address>& ip,
             const std::string& port) {
  // Ranges come first, and their answer is final either way.
  if (ip) {
    if (auto inside = CidrContains(entry, *ip)) return *inside;
  }
  std::string entry_port;
  if (!entry.empty() && entry.front() == '[') {
    const auto close = entry.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < entry.size() && entry[close + 1] == ':') entry_port = entry.substr(close + 2);
    // "[fd00::1]:443" leaves fd00::1 here, with 443 as the port.
    entry = entry.substr(1, close - 1);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    // Exactly one colon separates a port; a bare IPv6 address has at least two and stays whole.
    const auto colon = entry.find(':');
    entry_port = entry.substr(colon + 1);
    entry = entry.substr(0, colon);
  }
  if (entry.empty()) return false;
  const bool port_ok = entry_port.empty() || entry_port == port;
  // An address entry is settled here and never reaches the suffix match for names.
  if (const auto entry_ip = ParseIP(entry)) return ip && *ip == *entry_ip && port_ok;
  if (entry.starts_with("*.")) entry.erase(0, 1);
  bool match_host = false;
  // The leading dot ties the match to a label boundary: "a.com" becomes ".a.com", which matches
  // tsn.a.com but not ba.com. The bare host a.com is then compared separately.
  if (entry.front() != '.') {
    match_host = true;
    entry.insert(0, ".");
  }
  const bool name_ok = host.ends_with(entry) || (match_host && host == entry.substr(1));
  return name_ok && port_ok;
}

}  // namespace

std::optional<std::string> ProcessEnv(const char* name) {
  // The value is copied at once, since a later setenv or unsetenv may invalidate the pointer.
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string ProxyFor(std::string_view scheme, std::string_view host_in, int port,
                     const EnvLookup& env) {
  std::string proxy = scheme == "https" ? FirstNonEmpty(env, "HTTPS_PROXY", "https_proxy")
                                        : FirstNonEmpty(env, "HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return "";
  std::string host = Normalize(host_in);
  // inet_pton takes no brackets, so "[::1]" must become "::1" before parsing.
  if (host.size() > 1 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const auto ip = ParseIP(host);
  if (host == "localhost" || (ip && IsLoopback(*ip))) return "";

  const std::string port_text = std::to_string(port);
  const std::string no_proxy = FirstNonEmpty(env, "NO_PROXY", "no_proxy");
  std::size_t start = 0;
  // An empty list makes one pass with an empty entry. The last entry sets start to size() + 1,
  // which ends the loop.
  while (start <= no_proxy.size()) {
    auto end = no_proxy.find(',', start);
    if (end == std::string::npos) end = no_proxy.size();
    const std::string entry = Normalize(std::string_view(no_proxy).substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return "";
    if (Exempts(entry, host, ip, port_text)) return "";
  }
  if (proxy.find("://") == std::string::npos) proxy.insert(0, "http://");
  return proxy;
}

}  // namespace speechsdk::internal
