#include "util/duration.h"

#include <gtest/gtest.h>

#include <string>

namespace speakd {
namespace {

using std::chrono::milliseconds;

TEST(ParseDuration, GoodDurationsAndTheirLength) {
  const struct {
    const char* text;
    milliseconds length;
  } cases[] = {
      {"90", milliseconds(90'000)},
      {"090", milliseconds(90'000)},
      {"90s", milliseconds(90'000)},
      {"2m", milliseconds(120'000)},
      {"1m30s", milliseconds(90'000)},
      {"1h", milliseconds(3'600'000)},
      {"1h0m1s", milliseconds(3'601'000)},
      {"1h2m3s4ms", milliseconds(3'723'004)},
      {"250ms", milliseconds(250)},
      {"1s500ms", milliseconds(1'500)},
      {"0m1s", milliseconds(1'000)},
      {"1000000h", kMaxDuration},
      {"999999h59m60s", kMaxDuration},  // a group may exceed the next unit
  };
  for (const auto& c : cases) {
    const auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error();
    EXPECT_EQ(d->length, c.length) << c.text;
    EXPECT_EQ(d->text, c.text);
  }
}

TEST(ParseDuration, BadDurationsSayWhy) {
  const std::string malformed = "must be a duration such as 90s, 2m or 1m30s";
  const std::string zero = "must be more than zero";
  const std::string too_long = "must be at most 1000000h";
  const struct {
    const char* text;
    const std::string& error;
  } cases[] = {
      {"", malformed},
      {"s", malformed},
      {"-5s", malformed},
      {"+5", malformed},
      {" 5s", malformed},
      {"5s ", malformed},
      {"1m 30s", malformed},
      {"1.5s", malformed},
      {"0x10", malformed},
      {"5d", malformed},
      {"5S", malformed},
      {"30s1m", malformed},   // smallest first
      {"1m1m", malformed},    // a unit twice
      {"1ms1s", malformed},
      {"1m30", malformed},    // only a number alone may go without its unit
      {"1h30", malformed},
      {"0", zero},
      {"0s", zero},
      {"0h0m0s0ms", zero},
      {"1000000h1ms", too_long},
      {"1000001h", too_long},
      {"3600000001", too_long},
      {"99999999999999999999999999999999s", too_long},  // would overflow 64 bits
      {"1h99999999999999999999999999999999ms", too_long},
  };
  for (const auto& c : cases) {
    const auto d = ParseDuration(c.text);
    EXPECT_EQ(d ? "(parsed)" : d.error(), c.error) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace speakd
