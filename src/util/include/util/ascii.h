// ASCII-only text rules for protocol keys, header names and host names. They never consult the
// locale: on the wire only A to Z have a lower case, and only ASCII white space is white space.
#pragma once

#include <string>
#include <string_view>

namespace speakd::util {

// HTTP's optional white space, and all of ASCII's.
inline constexpr std::string_view kSpaceTab = " \t";
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

constexpr char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLower(c);
  return out;
}

// Whether a and b are the same text when A to Z are taken for a to z.
constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

// s without the characters of `chars` at either end.
constexpr std::string_view Trim(std::string_view s, std::string_view chars = kSpaceTab) {
  const auto first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

}  // namespace speakd::util
