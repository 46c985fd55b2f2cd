/*
 * Pins the exact text of numbers, escapes and whole form bodies, with cases on both sides of each
 * switch between plain and exponent form.
 */
#include "form.h"

#include <gtest/gtest.h>

#include <limits>

namespace speechsdk::internal {
namespace {

TEST(FormatNumber, ShortestTextWithExponentFromOneMillion) {
  const std::pair<double, const char*> cases[] = {
      {5, "5"},
      {0, "0"},
      {-3, "-3"},
      {0.25, "0.25"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1.5e6, "1.5e+06"},
      {2147483647, "2.147483647e+09"},
      {-2147483648.0, "-2.147483648e+09"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1e21, "1e+21"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(FormatNumber(value), text) << value;
}

TEST(FormEscape, SpaceAsPlusAndUppercaseHexForReservedBytes) {
  EXPECT_EQ(FormEscape("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(FormEscape("a b&c=d+e/f?g%h"), "a+b%26c%3Dd%2Be%2Ff%3Fg%25h");
  EXPECT_EQ(FormEscape("你"), "%E4%BD%A0");
  // The explicit length keeps the leading NUL, which would otherwise end the string at once.
  EXPECT_EQ(FormEscape(std::string("\0\x7f\xff", 3)), "%00%7F%FF");
}

TEST(EncodeForm, AscendingByteOrderOfNames) {
  // "B" sorts before the lowercase names and "a" before the longer "ab"; 1.0 goes out as "1", and
  // an empty value keeps its "=".
  const std::map<std::string, FormValue> params = {
      {"b", std::string("2")}, {"a", 1.0}, {"B", std::string("x y")}, {"ab", std::string("")}};
  EXPECT_EQ(EncodeForm(params), "B=x+y&a=1&ab=&b=2");
  EXPECT_EQ(EncodeForm({}), "");
}

}  // namespace
}  // namespace speechsdk::internal
