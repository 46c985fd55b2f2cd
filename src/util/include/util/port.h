// A TCP port as written in an address or a URL, read alike by every part that takes one.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace speakd::util {

// The port in text: decimal digits only (no sign, no space), at most 65535; leading zeros are
// allowed. Nothing for an empty text or any other. Port 0 is returned as it is: whether it may be
// used (a free port to listen on) is the caller's to say, as are the words of the error.
constexpr std::optional<std::uint16_t> ParsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace speakd::util
