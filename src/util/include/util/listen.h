// Listening addresses as the servers' messages show them, so that every server of the project
// words a failure to listen alike: "listen tcp 127.0.0.1:8443: bind: address already in use".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace speakd::util {

// "127.0.0.1:8443", or "[::1]:8443" for a host with a colon in it (an IPv6 address).
inline std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(std::to_string(port));
}

// The error text of a server that could not listen on address (as the user wrote it or
// JoinHostPort made it); reason says which step failed and why: "bind: address already in use".
inline std::string ListenError(std::string_view address, std::string_view reason) {
  return std::string("listen tcp ").append(address).append(": ").append(reason);
}

}  // namespace speakd::util
