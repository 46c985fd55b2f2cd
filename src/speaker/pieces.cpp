#include "speaker/pieces.h"

#include <string_view>

#include "util/utf8.h"

namespace speakd {
namespace {

// Ends a sentence wherever it stands: 。！？；…
bool IsWideEnd(char32_t c) {
  return c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F' || c == U'\uFF1B' || c == U'\u2026';
}
// Ends a sentence only before white space or the end: "3.14" and "e.g" go on.
bool IsNarrowEnd(char32_t c) { return c == '.' || c == '!' || c == '?' || c == ';'; }
// Closing quotes and brackets, which belong to the sentence they close.
bool IsCloser(char32_t c) {
  switch (c) {
    case '"':
    case '\'':
    case ')':
    case ']':
    case '}':
    case U'\u2019':  // ’
    case U'\u201D':  // ”
    case U'\u3009':  // 〉
    case U'\u300B':  // 》
    case U'\u300D':  // 」
    case U'\u300F':  // 』
    case U'\u3011':  // 】
    case U'\uFF09':  // ）
      return true;
    default:
      return false;
  }
}
bool IsSpace(char32_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == U'\u3000';
}
// Where a piece too long for one synthesis is best cut: after a comma, a colon or a space.
bool IsPause(char32_t c) {
  return c == U'\uFF0C' || c == ',' || c == U'\u3001' || c == U'\uFF1A' || c == ':' ||
         c == ' ' || c == '\t' || c == U'\u3000';
}

// The unit of text at i: a code point, or an invalid byte on its own (never matching any of the
// above, as its value is taken only when valid).
utf8::Rune At(std::string_view text, std::size_t i) { return utf8::Decode(text.substr(i)); }
bool Is(const utf8::Rune& r, bool (*test)(char32_t)) { return r.valid && test(r.value); }

std::size_t SkipSpace(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    const utf8::Rune r = At(text, i);
    if (!Is(r, IsSpace)) break;
    i += r.size;
  }
  return i;
}

// The text cut after its sentence ends and line breaks, the white space after each cut kept
// with the piece before it.
std::vector<std::string_view> AtSentences(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const utf8::Rune r = At(text, i);
    i += r.size;
    bool cut = false;
    if (r.valid && r.value == '\n') {
      cut = true;
    } else if (Is(r, IsWideEnd) || Is(r, IsNarrowEnd)) {
      // The marks that follow belong to this end: "?!", "。」". A run of them is read once, so
      // that a text of many marks is still read in one pass.
      bool wide = Is(r, IsWideEnd);
      while (i < text.size()) {
        const utf8::Rune next = At(text, i);
        if (!Is(next, IsWideEnd) && !Is(next, IsNarrowEnd) && !Is(next, IsCloser)) break;
        wide = wide || Is(next, IsWideEnd);
        i += next.size;
      }
      cut = wide || i == text.size() || Is(At(text, i), IsSpace);
    }
    if (!cut) continue;
    i = SkipSpace(text, i);
    pieces.push_back(text.substr(start, i - start));
    start = i;
  }
  if (start < text.size() || pieces.empty()) pieces.push_back(text.substr(start));
  return pieces;
}

// piece cut into parts of at most kMaxSynthesisText bytes each, appended to out.
void WithinTheLimit(std::string_view piece, std::vector<std::string_view>& out) {
  while (piece.size() > kMaxSynthesisText) {
    std::size_t boundary = 0;  // the last end of a unit within the limit
    std::size_t pause = 0;     // the last end of a pause within the limit
    for (std::size_t i = 0; i < piece.size();) {
      const utf8::Rune r = At(piece, i);
      if (i + r.size > kMaxSynthesisText) break;
      i += r.size;
      boundary = i;
      if (Is(r, IsPause)) pause = i;
    }
    const std::size_t cut = pause != 0 ? pause : boundary;
    out.push_back(piece.substr(0, cut));
    piece.remove_prefix(cut);
  }
  out.push_back(piece);
}

bool JoinsANeighbour(std::string_view piece) {
  return piece.size() < kMinPieceBytes || IsBlank(piece);
}

// a and the piece right after it in the same text, as one.
std::string_view Joined(std::string_view a, std::string_view b) {
  return std::string_view(a.data(), a.size() + b.size());
}

}  // namespace

bool IsBlank(std::string_view text) {
  return SkipSpace(text, 0) == text.size();
}

std::vector<std::string_view> CutIntoPieces(std::string_view text) {
  std::vector<std::string_view> cut;
  for (const std::string_view sentence : AtSentences(text)) WithinTheLimit(sentence, cut);

  std::vector<std::string_view> pieces;
  pieces.reserve(cut.size());
  for (const std::string_view piece : cut) {
    if (!pieces.empty() && JoinsANeighbour(pieces.back()) &&
        pieces.back().size() + piece.size() <= kMaxSynthesisText) {
      pieces.back() = Joined(pieces.back(), piece);
    } else {
      pieces.push_back(piece);
    }
  }
  if (pieces.size() >= 2) {
    std::string_view& before = pieces[pieces.size() - 2];
    if (JoinsANeighbour(pieces.back()) &&
        before.size() + pieces.back().size() <= kMaxSynthesisText) {
      before = Joined(before, pieces.back());
      pieces.pop_back();
    }
  }
  return pieces;
}

}  // namespace speakd
