// Text as a JSON string, escaped in exactly one way wherever the project writes JSON (the
// recognition request the client library sends, the service's status answer):
//   \" and \\ for the quote and the backslash,
//   \u003c, \u003e and \u0026 for <, > and &,
//   \u2028 and \u2029 for U+2028 and U+2029,
//   \n, \r and \t for newline, carriage return and tab,
//   \u00xx, with lowercase hexadecimal digits, for the other characters below U+0020,
//   \ufffd for each byte that is not valid UTF-8 (as util/utf8.h decodes it).
// Every other character, non-ASCII ones and DEL included, is written unchanged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/hex.h"
#include "util/utf8.h"

namespace speakd::util {
namespace json_detail {

// Hands the escaped form of text to emit as a sequence of pieces: runs of bytes written unchanged
// and the escapes between them. Both the size and the writing go through here, so they agree.
template <class Emit>
void Escape(std::string_view text, Emit&& emit) {
  char control[6] = {'\\', 'u', '0', '0', '0', '0'};
  std::size_t run = 0;  // where the bytes not yet emitted start
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t width = 1;
    std::string_view escape;
    if (c >= 0x80) {
      const utf8::Rune r = utf8::Decode(text.substr(i));
      width = r.size;
      if (!r.valid) {
        escape = "\\ufffd";
      } else if (r.value == 0x2028) {
        escape = "\\u2028";
      } else if (r.value == 0x2029) {
        escape = "\\u2029";
      }
    } else {
      switch (c) {
        case '"':
          escape = "\\\"";
          break;
        case '\\':
          escape = "\\\\";
          break;
        case '<':
          escape = "\\u003c";
          break;
        case '>':
          escape = "\\u003e";
          break;
        case '&':
          escape = "\\u0026";
          break;
        case '\n':
          escape = "\\n";
          break;
        case '\r':
          escape = "\\r";
          break;
        case '\t':
          escape = "\\t";
          break;
        default:
          if (c < 0x20) {
            control[4] = HexDigit(c >> 4u);
            control[5] = HexDigit(c);
            escape = std::string_view(control, sizeof control);
          }
      }
    }
    if (!escape.empty()) {
      emit(text.substr(run, i - run));
      emit(escape);
      run = i + width;
    }
    i += width;
  }
  emit(text.substr(run));
}

}  // namespace json_detail

// Appends text as a JSON string, quotes included.
inline void AppendJSONString(std::string& out, std::string_view text) {
  out += '"';
  json_detail::Escape(text, [&out](std::string_view piece) { out.append(piece); });
  out += '"';
}

// The number of bytes AppendJSONString appends for text.
inline std::size_t JSONStringSize(std::string_view text) {
  std::size_t n = 2;
  json_detail::Escape(text, [&n](std::string_view piece) { n += piece.size(); });
  return n;
}

}  // namespace speakd::util
