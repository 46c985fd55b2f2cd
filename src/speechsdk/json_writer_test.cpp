#include "json_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace speechsdk::internal {
namespace {

TEST(JSONWriterTest, EscapesTexts) {
  struct Case {
    std::string text;
    std::string written;  // without the quotes
  };
  const Case cases[] = {
      {"", ""},
      {"plain ASCII 123 /+=~", "plain ASCII 123 /+=~"},
      {"say \"hi\" \\ back", R"(say \"hi\" \\ back)"},
      {"<b>&amp;</b>", R"(\u003cb\u003e\u0026amp;\u003c/b\u003e)"},
      {"a\nb\rc\td", R"(a\nb\rc\td)"},
      {std::string("\0\x01\x08\x0b\x0c\x1f", 6), R"(\u0000\u0001\u0008\u000b\u000c\u001f)"},
      {"\x7f", "\x7f"},  // DEL is not escaped
      {"你好 é 😀", "你好 é 😀"},
      {"a\u2028b\u2029c", R"(a\u2028b\u2029c)"},
      {"\u2027\u202a", "\u2027\u202a"},  // the neighbours stay as they are
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},  // a real U+FFFD is not an escape
      // Each invalid byte on its own: a cut sequence, a stray continuation byte, bytes never used
      // in UTF-8, an overlong form and an encoded surrogate.
      {"a\xe4\xb8z", R"(a\ufffd\ufffdz)"},
      {"\x80\xff\xc0\xaf", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"end\xe4", R"(end\ufffd)"},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    AppendJSONString(out, c.text);
    EXPECT_EQ(out, "x\"" + c.written + "\"") << c.text;
    EXPECT_EQ(JSONStringSize(c.text), out.size() - 1) << c.text;
  }
}

TEST(JSONWriterTest, WritesCompactObjectsInTheOrderGiven) {
  const JSONField fields[] = {
      {"zeta", std::string_view("z")},
      {"alpha", std::int32_t{8000}},
      {"min", INT32_MIN},
      {"max", INT32_MAX},
      {"q\"k", std::string_view("<")},
  };
  EXPECT_EQ(WriteJSONObject(fields),
            R"({"zeta":"z","alpha":8000,"min":-2147483648,"max":2147483647,"q\"k":"\u003c"})");
  EXPECT_EQ(WriteJSONObject({}), "{}");
}

}  // namespace
}  // namespace speechsdk::internal
