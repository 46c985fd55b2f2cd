/*
 * Checks the quoting rule from three sides: the exact text Quote returns, the choice NeedsQuoting
 * makes and AppendValue follows, and the code points where IsPrintable changes its answer. The
 * last bears on the first, since Quote asks IsPrintable whether a decoded code point stays as it
 * is or becomes an escape. The tests share no state.
 */
#include "util/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace speakd::util {
namespace {

// Strings, so that an input can hold NUL bytes; such a case must give its length, or the literal
// would end at the first NUL.
struct QuoteCase {
  std::string in;
  std::string out;
};

TEST(QuoteTest, EscapesAsTheConsoleShowsThem) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"tts content: hello", R"("tts content: hello")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"\a\b\t\n\v\f\r", R"("\a\b\t\n\v\f\r")"},
      {std::string("\x00\x01\x1b\x1f", 4), R"("\x00\x01\x1b\x1f")"},
      {"\x7f", R"("\u007f")"},
      {"\u0080\u009f", R"("\u0080\u009f")"},        // C1 controls
      {"a\u00a0b\u00adc", R"("a\u00a0b\u00adc")"},  // no-break space, soft hyphen
      {"\u200b\u200f\u2028\u2029", R"("\u200b\u200f\u2028\u2029")"},
      {"\u2060\u2064\ufeff\ufff9\ufffb", R"("\u2060\u2064\ufeff\ufff9\ufffb")"},
      {"\u4f60\u3000\u597d", R"("你\u3000好")"},                          // ideographic space
      {"\ue000\U000f0000\U0010ffff", R"("\ue000\U000f0000\U0010ffff")"},  // private use
      {"\U000e0001\U00050000", R"("\U000e0001\U00050000")"},              // tag, unassigned plane
      {"\xef\xb7\x90\xef\xbf\xbe", R"("\ufdd0\ufffe")"},                  // noncharacters
      // Printable non-ASCII text is kept as it is.
      {"你好，世界 é ß Ω", R"("你好，世界 é ß Ω")"},
      {"\U0001f600\ufffd\ufe0f\U000e0100", "\"\U0001f600\ufffd\ufe0f\U000e0100\""},
      // Each byte that is not valid UTF-8 is escaped on its own.
      {"\xff", R"("\xff")"},
      {"a\x80z", R"("a\x80z")"},
      {"\xe4\xb8", R"("\xe4\xb8")"},  // truncated sequence
      {"\xe4\xb8\xe4\xb8\x96", R"("\xe4\xb8世")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

TEST(QuoteTest, BareOnlyForEmptyOrPlainCharacters) {
  EXPECT_FALSE(NeedsQuoting(""));
  EXPECT_FALSE(NeedsQuoting("info"));
  EXPECT_FALSE(NeedsQuoting("AZaz09-._/@^+"));
  for (const char* v : {"a b", "a=b", "x:y", "\"", "\\", "a,b", "é", "\t", "*", "~"}) {
    EXPECT_TRUE(NeedsQuoting(v)) << v;
  }
  std::string out;
  AppendValue(out, "ok");
  AppendValue(out, " ");
  AppendValue(out, "");
  // "ok" goes in bare, the space as three characters with its quotes, and the empty value adds
  // nothing.
  EXPECT_EQ(out, R"(ok" ")");
}

TEST(QuoteTest, PrintableBoundaries) {
  // Values at or beside the edges of table ranges, where an off-by-one in the search would show:
  // 0x2010 lies just past the range ending at 0x200F, so it is printable.
  const std::pair<char32_t, bool> cases[] = {
      {0x1F, false},   {0x20, true},    {0x7E, true},     {0x7F, false},    {0x9F, false},
      {0xA1, true},    {0x1FFF, true},  {0x2010, true},   {0x2027, true},   {0x2030, true},
      {0x205E, true},  {0x2070, true},  {0xD7FF, true},   {0xD800, false},  {0xDFFF, false},
      {0xF8FF, false}, {0xF900, true},  {0xFFFC, true},   {0xFFFD, true},   {0x10000, true},
      {0x1F600, true}, {0x2FA1D, true}, {0x2FA20, false}, {0x323AF, true},  {0x323B0, false},
      {0xE0100, true}, {0xE01EF, true}, {0xE01F0, false}, {0xFFFFD, false}, {0x10FFFF, false},
  };
  for (const auto& [cp, printable] : cases) {
    EXPECT_EQ(IsPrintable(cp), printable) << std::hex << static_cast<std::uint32_t>(cp);
  }
}

}  // namespace
}  // namespace speakd::util
