/*
 * Turns fields into JSON text in two passes over the same list: one adds up sizes, the other
 * writes into a string reserved to that sum. A single escaping routine serves both through a
 * callback that either counts pieces or appends them. Any punctuation added to the writing pass
 * must also be counted in the first.
 */
#include "json_writer.h"

#include <charconv>

#include "util/hex.h"
#include "util/utf8.h"

namespace speechsdk::internal {
namespace {

// Hands the escaped form of text to emit as a sequence of pieces: runs of bytes written unchanged
// and the escapes between them. Both the size and the writing go through here, so they agree.
template <class Emit>
void Escape(std::string_view text, Emit&& emit) {
  // Only the last two digits change. The escape view points into this buffer, so it must be
  // emitted before the next control character overwrites it.
  char control[6] = {'\\', 'u', '0', '0', '0', '0'};
  std::size_t run = 0;  // where the bytes not yet emitted start
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t width = 1;
    std::string_view escape;
    if (c >= 0x80) {
      // The loop moves on by r.size, for invalid input too, so it must be at least 1.
      const speakd::utf8::Rune r = speakd::utf8::Decode(text.substr(i));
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
            control[4] = speakd::util::HexDigit(c >> 4u);
            control[5] = speakd::util::HexDigit(c);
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
  // Text that needs no escape, such as Base64, arrives here whole and goes out as one piece.
  emit(text.substr(run));
}

// The decimal digits of v in buf; returns their length.
std::size_t FormatInt(std::int32_t v, char (&buf)[12]) {
  // The longest value, -2147483648, takes 11 characters, so the conversion always fits. No NUL is
  // written; callers need the length.
  return static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view text) {
  out += '"';
  Escape(text, [&out](std::string_view piece) { out.append(piece); });
  out += '"';
}

std::size_t JSONStringSize(std::string_view text) {
  std::size_t n = 2;
  Escape(text, [&n](std::string_view piece) { n += piece.size(); });
  return n;
}

std::string WriteJSONObject(std::span<const JSONField> fields) {
  char digits[12];
  // Three fields need 2 + 2 bytes here. The empty case is separate because size() - 1 would wrap
  // around.
  std::size_t size = 2 + (fields.empty() ? 0 : fields.size() - 1);  // braces and commas
  for (const JSONField& f : fields) {
    size += JSONStringSize(f.key) + 1;
    if (const auto* text = std::get_if<std::string_view>(&f.value)) {
      size += JSONStringSize(*text);
    } else {
      size += FormatInt(std::get<std::int32_t>(f.value), digits);
    }
  }

  std::string out;
  out.reserve(size);
  out += '{';
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    AppendJSONString(out, fields[i].key);
    out += ':';
    if (const auto* text = std::get_if<std::string_view>(&fields[i].value)) {
      AppendJSONString(out, *text);
    } else {
      // Arguments are evaluated before append runs, so digits is filled by the time it is read.
      out.append(digits, FormatInt(std::get<std::int32_t>(fields[i].value), digits));
    }
  }
  out += '}';
  return out;
}

}  // namespace speechsdk::internal
