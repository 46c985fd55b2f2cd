// How much of a caller's text or query a log record or a request-log line carries: a text of up
// to 4 KiB whole, a longer one cut to its first 4 KiB and marked with how much was left out, so
// that one request cannot write megabytes of log onto a board's SD card.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/utf8.h"

namespace speakd::util {

inline constexpr std::size_t kExcerptBytes = 4096;

// text unchanged when it has at most limit bytes. Otherwise its longest beginning of at most limit
// bytes that ends between two units as utf8::Decode reads them (a valid code point is never split;
// a byte that is not valid UTF-8 is a unit of its own), then "… (N more bytes)" with N the number
// of text's bytes left out. The cut is made on the caller's own bytes, before any quoting: the
// quoted form escapes whole units, so it is never cut inside an escape.
inline std::string Excerpt(std::string_view text, std::size_t limit = kExcerptBytes) {
  if (text.size() <= limit) return std::string(text);
  std::size_t kept = 0;
  for (;;) {
    const std::size_t next = kept + utf8::Decode(text.substr(kept)).size;
    if (next > limit) break;
    kept = next;
  }
  std::string out(text.substr(0, kept));
  out += "\xE2\x80\xA6 (";  // U+2026, the horizontal ellipsis
  out += std::to_string(text.size() - kept);
  out += " more bytes)";
  return out;
}

}  // namespace speakd::util
