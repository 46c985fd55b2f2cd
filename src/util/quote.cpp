#include "util/quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "util/hex.h"
#include "util/utf8.h"

namespace speakd::util {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// The code points that are not printable, in ascending order. Besides the controls this lists
// every space other than U+0020, the format characters, surrogates, private use, noncharacters and
// the unassigned planes; the scattered unassigned code points inside assigned blocks count as
// printable, which keeps the table small.
constexpr Range kNonPrintable[] = {
    {0x0000, 0x001F},     // C0 controls
    {0x007F, 0x009F},     // DEL and C1 controls
    {0x00A0, 0x00A0},     // no-break space
    {0x00AD, 0x00AD},     // soft hyphen
    {0x0600, 0x0605},     // Arabic number signs
    {0x061C, 0x061C},     // Arabic letter mark
    {0x06DD, 0x06DD},     // Arabic end of ayah
    {0x070F, 0x070F},     // Syriac abbreviation mark
    {0x0890, 0x0891},     // Arabic pound and piastre marks above
    {0x08E2, 0x08E2},     // Arabic disputed end of ayah
    {0x1680, 0x1680},     // Ogham space mark
    {0x180E, 0x180E},     // Mongolian vowel separator
    {0x2000, 0x200F},     // spaces, zero-width characters, direction marks
    {0x2028, 0x202F},     // line and paragraph separators, embeddings, narrow no-break space
    {0x205F, 0x206F},     // medium space, word joiner, invisible operators, isolates
    {0x3000, 0x3000},     // ideographic space
    {0xD800, 0xF8FF},     // surrogates and private use
    {0xFDD0, 0xFDEF},     // noncharacters
    {0xFEFF, 0xFEFF},     // byte order mark
    {0xFFF0, 0xFFFB},     // unassigned, interlinear annotation
    {0xFFFE, 0xFFFF},     // noncharacters
    {0x110BD, 0x110BD},   // Kaithi number sign
    {0x110CD, 0x110CD},   // Kaithi number sign above
    {0x13430, 0x1343F},   // Egyptian hieroglyph format controls
    {0x1BCA0, 0x1BCA3},   // shorthand format controls
    {0x1D173, 0x1D17A},   // musical beam and slur controls
    {0x1FFFE, 0x1FFFF},   // noncharacters
    {0x2FA20, 0x2FFFF},   // unassigned end of plane 2
    {0x323B0, 0xE00FF},   // unassigned planes 3 to 13, tags
    {0xE01F0, 0x10FFFF},  // unassigned end of plane 14, private use planes, noncharacters
};

constexpr bool Sorted() {
  for (std::size_t i = 1; i < std::size(kNonPrintable); ++i) {
    if (kNonPrintable[i - 1].last >= kNonPrintable[i].first) return false;
  }
  return true;
}
static_assert(Sorted());

}  // namespace

bool IsPrintable(char32_t cp) {
  const auto it = std::upper_bound(std::begin(kNonPrintable), std::end(kNonPrintable), cp,
                                   [](char32_t c, const Range& r) { return c < r.first; });
  if (it == std::begin(kNonPrintable)) return true;
  return cp > std::prev(it)->last;
}

bool NeedsQuoting(std::string_view value) {
  for (const char ch : value) {
    const bool bare = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                      (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '_' ||
                      ch == '/' || ch == '@' || ch == '^' || ch == '+';
    if (!bare) return true;
  }
  return false;
}

std::string Quote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out += '"';
  while (!value.empty()) {
    const utf8::Rune r = utf8::Decode(value);
    if (!r.valid) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(value[0]), 2);
    } else if (r.value == '"' || r.value == '\\') {
      out += '\\';
      out += static_cast<char>(r.value);
    } else if (IsPrintable(r.value)) {
      out.append(value.substr(0, r.size));
    } else if (r.value >= 7 && r.value <= 13) {
      out += '\\';
      out += "abtnvfr"[r.value - 7];
    } else if (r.value < ' ') {
      out += "\\x";
      AppendHex(out, r.value, 2);
    } else if (r.value <= 0xFFFF) {
      out += "\\u";
      AppendHex(out, r.value, 4);
    } else {
      out += "\\U";
      AppendHex(out, r.value, 8);
    }
    value.remove_prefix(r.size);
  }
  out += '"';
  return out;
}

void AppendValue(std::string& out, std::string_view value) {
  if (NeedsQuoting(value)) {
    out += Quote(value);
  } else {
    out += value;
  }
}

}  // namespace speakd::util
