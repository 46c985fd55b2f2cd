// Cutting a text into the pieces it is spoken in, one synthesis each: at the ends of its
// sentences and at its line breaks, so that the first piece can be heard while the next one is
// made, and so that a text longer than one synthesis takes can be spoken at all. Pure functions.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "speechsdk/protocol.h"

namespace speakd {

// The longest text one synthesis takes: 1023 bytes.
inline constexpr std::size_t kMaxSynthesisText = speechsdk::protocol::kMaxTextBytes - 1;
// A piece shorter than this joins the next one: a synthesis of a word or two costs a round trip
// to the cloud and sounds clipped.
inline constexpr std::size_t kMinPieceBytes = 16;

// text cut into pieces, in order, each a view into text; joined, they are text byte for byte.
// Never empty: an empty text is one empty piece, and no other piece is empty.
//
// Cuts:
// - after a sentence end: one of 。！？；… (and their ASCII forms .!?; when white space or the end
//   of the text follows), with the further sentence ends and closing quotes or brackets right
//   after it ("?!", "。」", ".\"");
// - after a line break.
// The white space after a cut stays with the piece before it, so that no piece but the first
// starts with white space.
// A piece over kMaxSynthesisText bytes is cut after its last "，", ",", "、", "：", ":" or space that
// keeps it within the limit, else at the last UTF-8 character boundary within it (a byte that is
// not valid UTF-8 counts as a character of its own).
// Then a piece shorter than kMinPieceBytes, or of white space only, joins the next one (the last
// such piece: the one before it), where the two together stay within the limit. So a piece of
// white space only is left only where the text has more of it than a synthesis takes, or at its
// start before a piece that leaves no room.
[[nodiscard]] std::vector<std::string_view> CutIntoPieces(std::string_view text);

// Whether text is nothing but white space (ASCII's and the ideographic space): nothing to hear.
// The empty text is.
[[nodiscard]] bool IsBlank(std::string_view text);

}  // namespace speakd
