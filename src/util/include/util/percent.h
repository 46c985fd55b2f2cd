// Percent-encoding, as query strings and form bodies use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/hex.h"

namespace speakd::util {

// Whether '+' stands for a space (query strings and form bodies) or for itself (paths).
enum class Plus { kItself, kSpace };

// Decodes each %XX into its byte. nullopt when a '%' is not followed by two hexadecimal digits.
inline std::optional<std::string> PercentDecode(std::string_view in, Plus plus) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return std::nullopt;
      const int hi = HexValue(in[i + 1]);
      const int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c == '+' && plus == Plus::kSpace ? ' ' : c;
    }
  }
  return out;
}

// The same, but a malformed escape is kept as it stands instead of failing the whole text.
inline std::string PercentDecodeLenient(std::string_view in, Plus plus) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%' && i + 2 < in.size() && HexValue(in[i + 1]) >= 0 && HexValue(in[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2]));
      i += 2;
    } else {
      out += c == '+' && plus == Plus::kSpace ? ' ' : c;
    }
  }
  return out;
}

// How PercentEncode writes a space: "%20", or "+" as form bodies do.
enum class Space { kEscaped, kPlus };

// Every byte but the unreserved ones (ASCII letters, digits, "-", ".", "_", "~") as %XX with
// upper-case digits.
inline std::string PercentEncode(std::string_view in, Space space = Space::kEscaped) {
  std::string out;
  out.reserve(in.size());
  for (const char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += ch;
    } else if (c == ' ' && space == Space::kPlus) {
      out += '+';
    } else {
      out += '%';
      AppendHex(out, c, 2, HexCase::kUpper);
    }
  }
  return out;
}

}  // namespace speakd::util
