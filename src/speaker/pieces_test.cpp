/*
 * Checks CutIntoPieces in two ways: a table of small texts, each with the exact pieces it must
 * give, and 400 random texts, each held to the rules that hold for whatever text comes in. The
 * table pins down where a cut falls, and the random texts look for mixes of marks, spaces and
 * broken bytes that the table does not have. Two helpers build texts near the limit in bytes and
 * turn the pieces into strings that can be compared.
 */
#include "speaker/pieces.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace speakd {
namespace {

// n counts units and not bytes: 340 of a three-byte character make 1020 bytes.
std::string Times(std::size_t n, std::string_view unit) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The pieces are views into text; copied to strings, they compare with the expected ones by
// content and are printed when they differ.
std::vector<std::string> Cut(std::string_view text) {
  std::vector<std::string> pieces;
  for (const std::string_view piece : CutIntoPieces(text)) pieces.emplace_back(piece);
  return pieces;
}

TEST(Pieces, CutsAtSentenceEndsAndLineBreaksWithinTheLimit) {
  // With the three-byte comma the run is 903 bytes, and the 300 bytes after it make 1203, over the
  // limit of 1023. The cut falls after the comma at 903, though whole characters would fit up to
  // 1023.
  const std::string wide_run = Times(300, "字");  // 900 bytes
  // The cases at the limit follow from whole characters. "a" and 340 three-byte characters are
  // 1021 bytes and one more would end at 1024, so 60 go to the next piece; "ab" and 255 four-byte
  // ones are 1022. "Hi. " and 1020 bytes would be 1024 joined, one too many, so the short piece
  // stays. Short pieces gather only until 16 bytes are reached: 4, 9, 13, then 19 with "Fine. ".
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"empty", "", {""}},
      {"one sentence", "Version 2.5 is out now and it works.", {"Version 2.5 is out now and it works."}},
      {"English, the space with the sentence before, a short last piece with the one before",
       "Hello there, friend. How are you today? I am fine!",
       {"Hello there, friend. ", "How are you today? I am fine!"}},
      {"Chinese, with no space after the ends",
       "今天天气很好。我们去公园散步吧！你觉得怎么样？",
       {"今天天气很好。", "我们去公园散步吧！", "你觉得怎么样？"}},
      {"semicolons and an ellipsis", "先做这个；再做那个……最后休息一下。",
       {"先做这个；再做那个……", "最后休息一下。"}},
      {"closing quotes stay with their sentence", "他说：“好的，走吧。”然后我们走了很远很远。",
       {"他说：“好的，走吧。”", "然后我们走了很远很远。"}},
      {"marks that follow an end, and a quote", "She asked \"Why not?!\" Then she left the room.",
       {"She asked \"Why not?!\" ", "Then she left the room."}},
      {"an ASCII end before a letter is no end", "The file is speakd.conf, read at start. Done now, all right.",
       {"The file is speakd.conf, read at start. ", "Done now, all right."}},
      {"line breaks, the blank lines with the line before",
       "First line without a stop\r\nSecond line, no stop either\n\n\nThird line, long enough",
       {"First line without a stop\r\n", "Second line, no stop either\n\n\n",
        "Third line, long enough"}},
      {"pieces under 16 bytes join the next", "Hi. Yes. OK. Fine. Good morning to you all.",
       {"Hi. Yes. OK. Fine. ", "Good morning to you all."}},
      {"16 bytes stand alone", "Short one here. The next sentence is long.",
       {"Short one here. ", "The next sentence is long."}},
      {"15 bytes join", "Short one her. The next sentence is long.",
       {"Short one her. The next sentence is long."}},
      {"only white space", " \t\n\n \u3000 \n", {" \t\n\n \u3000 \n"}},
      {"leading white space joins the first sentence", "\n\n      \n   Hello there, how are you? Fine, thanks for asking.",
       {"\n\n      \n   Hello there, how are you? ", "Fine, thanks for asking."}},
      {"over the limit: cut after its last space",
       Times(800, "a") + ", " + Times(700, "b"),
       {Times(800, "a") + ", ", Times(700, "b")}},
      {"over the limit: cut after its last Chinese comma", wide_run + "，" + Times(100, "字"),
       {wide_run + "，", Times(100, "字")}},
      {"over the limit without a comma: 1023 bytes", Times(1500, "a"),
       {Times(1023, "a"), Times(477, "a")}},
      {"three-byte characters at the limit", "a" + Times(400, "字"),
       {"a" + Times(340, "字"), Times(60, "字")}},
      {"four-byte characters at the limit", "ab" + Times(300, "\U0001F600"),
       {"ab" + Times(255, "\U0001F600"), Times(45, "\U0001F600")}},
      {"bytes that are not UTF-8 count one each", Times(1100, "\xFF"),
       {Times(1023, "\xFF"), Times(77, "\xFF")}},
      {"a short piece stays when joining would pass the limit", "Hi. " + Times(1020, "b"),
       {"Hi. ", Times(1020, "b")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Cut(c.text), c.pieces) << c.name;
  }
}

// Over texts made of the marks that matter, in random order: the pieces joined are the text, none
// is empty or over the limit, and a short or blank one is left only where joining its neighbour
// would pass the limit.
TEST(Pieces, JoinedThePiecesAreAlwaysTheText) {
  // Units of one to four bytes, two that are not UTF-8 and three of 200 to 360 bytes, so that many
  // texts pass the limit. No unit starts with a continuation byte, so the cut-off "\xE5\xAD" stays
  // invalid whatever follows it.
  const std::vector<std::string> units = {
      "a",  "word", " ",    "\n",   "\t", ".", "!",  "?",  ";",  ",", ":",  "\"", "字",
      "。", "！",   "？",   "；",   "…",  "，", "、", "：", "”",  "」", "\u3000", "\xFF", "\xE5\xAD",
      "\U0001F600", std::string(200, 'x'), Times(120, "字"), std::string(300, ' ')};
  // The fixed seed repeats the same texts on each run with the same standard library, so a failing
  // round can be run again.
  std::mt19937 random(24);
  std::uniform_int_distribution<std::size_t> pick(0, units.size() - 1);
  std::uniform_int_distribution<int> length(0, 400);
  for (int round = 0; round < 400; ++round) {
    std::string text;
    for (int n = length(random); n > 0; --n) text += units[pick(random)];
    // Views into text, which must stay unchanged until the end of the round.
    const std::vector<std::string_view> pieces = CutIntoPieces(text);
    SCOPED_TRACE(::testing::Message() << "round " << round << ", " << text.size() << " bytes");
    ASSERT_FALSE(pieces.empty());
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const std::string_view piece = pieces[i];
      joined += piece;
      ASSERT_LE(piece.size(), kMaxSynthesisText) << i;
      // Only the empty text may have an empty piece, its single one.
      ASSERT_TRUE(text.empty() || !piece.empty()) << i;
      if (i + 1 < pieces.size() && (piece.size() < kMinPieceBytes || IsBlank(piece))) {
        // Strictly greater: two pieces that make exactly the limit together must have been joined.
        ASSERT_GT(piece.size() + pieces[i + 1].size(), kMaxSynthesisText) << i;
      }
    }
    ASSERT_EQ(joined, text);
  }
}

}  // namespace
}  // namespace speakd
