// UTF-8 decoding by single code points, with the rule that every byte which does not start a
// valid, shortest-form sequence counts as one invalid unit of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace speakd::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t value;    // kReplacement when invalid
  std::size_t size;  // bytes consumed: 1 for an invalid byte
  bool valid;
};

// Decodes the code point that starts at s[0]. s must not be empty.
constexpr Rune Decode(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  std::size_t n;
  char32_t cp;
  char32_t min;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2, cp = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3, cp = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4, cp = c0 & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1, false};
  }
  if (s.size() < n) return {kReplacement, 1, false};
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {kReplacement, 1, false};
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {kReplacement, 1, false};
  }
  return {cp, n, true};
}

inline void Append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Returns s with each invalid byte replaced by U+FFFD.
inline std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const Rune r = Decode(s);
    if (r.valid) {
      out.append(s.substr(0, r.size));
    } else {
      Append(out, kReplacement);
    }
    s.remove_prefix(r.size);
  }
  return out;
}

// Whether s holds a Han character: a valid code point among the CJK Unified Ideographs (with
// Extension A), the Compatibility Ideographs, or the supplementary planes' ideographs
// (Extensions B to H and the compatibility supplement). Kana, hangul and CJK punctuation are none.
constexpr bool HasHan(std::string_view s) {
  while (!s.empty()) {
    const Rune r = Decode(s);
    const char32_t c = r.value;
    if (r.valid && ((c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
                    (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x323AF))) {
      return true;
    }
    s.remove_prefix(r.size);
  }
  return false;
}

// Number of code points in s, an invalid byte counting as one.
inline std::size_t Length(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(Decode(s).size);
    ++n;
  }
  return n;
}

}  // namespace speakd::utf8
