// Percent-encoding, as query strings and form bodies use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/hex.h"

namespace speakd::util {

// Whether '+' stands for a space (query strings and form bodies) or for itself (paths).
enum class Plus { kItself, kSpace };

// What a decoder does with a '%' that is not followed by two hexadecimal digits: fail the whole
// text, or keep that '%' as an ordinary byte.
enum class Malformed { kFail, kKeep };

// Decodes each %XX into its byte. nullopt when a '%' is not followed by two hexadecimal digits and
// malformed is kFail; with kKeep the result is never nullopt.
inline std::optional<std::string> PercentDecode(std::string_view in, Plus plus,
                                                Malformed malformed = Malformed::kFail) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      const int hi = i + 2 < in.size() ? HexValue(in[i + 1]) : -1;
      const int lo = i + 2 < in.size() ? HexValue(in[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
      if (malformed == Malformed::kFail) return std::nullopt;
    }
    out += c == '+' && plus == Plus::kSpace ? ' ' : c;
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
