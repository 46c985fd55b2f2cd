#include "engine/uri.h"

#include <gtest/gtest.h>

namespace speakd::engine {
namespace {

struct QueryCase {
  std::string_view query;
  std::optional<std::string_view> q;  // the first value of q
};

TEST(ParseQuery, FirstValueOfQ) {
  const QueryCase cases[] = {
      {"q=hello", "hello"},
      {"", std::nullopt},
      {"q=a+b%20c", "a b c"},
      {"q=%E4%BD%A0%e5%a5%bd", "\xE4\xBD\xA0\xE5\xA5\xBD"},
      {"q=1&q=2", "1"},
      {"q=a;b=2", "a"},         // ';' separates pairs like '&'
      {"q=hi;there", "hi"},     // unencoded text after ';' is not part of q
      {"q=50%", std::nullopt},  // lone percent at the end: the pair is ignored
      {"q=%", std::nullopt},
      {"q=%4", std::nullopt},
      {"q=%zz&q=second", "second"},  // a malformed pair is skipped, the next one counts
      {"q=ok&q=%zz", "ok"},
      {"q", ""},  // no '=': empty value
      {"q=", ""},
      {"q=a=b", "a=b"},  // split at the first '='
      {"%71=decoded-key", "decoded-key"},
      {"q+x=1&q=2", "2"},                           // the key "q x" is not q
      {"&&q=x&&", "x"},                             // empty pairs
      {"Q=upper", std::nullopt},                    // keys are case-sensitive
      {"q=%00%ff", std::string_view("\0\xff", 2)},  // any byte, valid UTF-8 or not
      {"q=\xff\xfe", "\xff\xfe"},
  };
  for (const auto& c : cases) {
    const auto pairs = ParseQuery(c.query);
    const auto got = FirstValue(pairs, "q");
    EXPECT_EQ(got, c.q) << "query: " << c.query;
  }
}

TEST(ParseQuery, KeepsPairsInOrder) {
  const QueryPairs expected = {{"a", "1"}, {"b", ""}, {"", "x"}, {"a", "2"}};
  EXPECT_EQ(ParseQuery("a=1&b;=x&a=2&bad=%g0"), expected);
}

struct TargetCase {
  std::string_view target;
  bool ok;
  std::string_view path, raw_path, raw_query;
};

TEST(ParseTarget, SplitsAndDecodes) {
  const TargetCase cases[] = {
      {"/", true, "/", "/", ""},
      {"/?q=x", true, "/", "/", "q=x"},
      {"/?", true, "/", "/", ""},
      {"//", true, "//", "//", ""},
      {"/a%20b+c?x=%zz", true, "/a b+c", "/a%20b+c", "x=%zz"},  // the query stays raw
      {"/a?b?c", true, "/a", "/a", "b?c"},
      {"/%2F", true, "//", "/%2F", ""},
      {"/%e4%bd%a0", true, "/\xe4\xbd\xa0", "/%e4%bd%a0", ""},
      {"/\xff", true, "/\xff", "/\xff", ""},
      {"*", true, "*", "*", ""},
      {"http://example.test/x?y=1", true, "/x", "/x", "y=1"},
      {"http://example.test", true, "", "", ""},
      {"/%zz", false, "", "", ""},
      {"/%4", false, "", "", ""},
      {"/%", false, "", "", ""},
      {"abc", false, "", "", ""},
      {"", false, "", "", ""},
      {"1http://x/", false, "", "", ""},
  };
  for (const auto& c : cases) {
    const auto t = ParseTarget(c.target);
    ASSERT_EQ(t.has_value(), c.ok) << "target: " << c.target;
    if (!t) continue;
    EXPECT_EQ(t->path, c.path) << c.target;
    EXPECT_EQ(t->raw_path, c.raw_path) << c.target;
    EXPECT_EQ(t->raw_query, c.raw_query) << c.target;
  }
}

}  // namespace
}  // namespace speakd::engine
