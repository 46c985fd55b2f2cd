/*
 * Pins the exact text of both log layouts and of the time stamp inside the plain one. Fixed
 * moments and offsets go in and whole lines are compared, so a changed space, quote or colour code
 * fails a test. Most tests walk a table of cases and print the wanted text or the message on a
 * mismatch, to show which row failed.
 */
#include "logger/format.h"

#include <gtest/gtest.h>

#include <string>

namespace speakd::log {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::system_clock;

// A negative second with positive milliseconds lies between two seconds: At(-1, 500) is half a
// second before 1970 and must print as 23:59:59, not 00:00:00.
system_clock::time_point At(std::int64_t unix_seconds, std::int64_t millis = 0) {
  return system_clock::time_point(seconds(unix_seconds) + milliseconds(millis));
}

// 2021-03-07T10:04:59Z
constexpr std::int64_t kT = 1615111499;

TEST(FormatTest, TimeInEveryOffsetForm) {
  struct Case {
    system_clock::time_point t;
    seconds offset;
    std::string want;
  };
  // The offsets cover whole hours, half and quarter hours and both signs. Some move the date:
  // 10:04:59 plus 14 hours is 00:04:59 on the next day, while minus 10 hours is 00:04:59 on the
  // same day.
  const Case cases[] = {
      {At(0), seconds(0), "1970-01-01T00:00:00Z"},
      {At(kT, 999), hours(8), "2021-03-07T18:04:59+08:00"},  // the fraction is cut off
      {At(kT), -(hours(3) + minutes(30)), "2021-03-07T06:34:59-03:30"},
      {At(kT), hours(5) + minutes(45), "2021-03-07T15:49:59+05:45"},
      {At(kT), -hours(10), "2021-03-07T00:04:59-10:00"},
      {At(1640993400), hours(1), "2022-01-01T00:30:00+01:00"},  // across a year
      {At(-1, 500), seconds(0), "1969-12-31T23:59:59Z"},
      {At(4102444800), seconds(0), "2100-01-01T00:00:00Z"},  // past 32-bit time_t
      {At(kT), hours(14), "2021-03-08T00:04:59+14:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTime(c.t, c.offset), c.want) << c.want;
}

TEST(FormatTest, PlainLayout) {
  struct Case {
    Level level;
    std::string message;
    std::string want;
  };
  // Shared by all the cases below: 10:04:59 shifted by eight hours.
  const std::string time = R"(time="2021-03-07T18:04:59+08:00" )";
  const Case cases[] = {
      {Level::kInfo, "tts content: hello", R"(level=info msg="tts content: hello")"},
      {Level::kInfo, "tts content: ", R"(level=info msg="tts content: ")"},
      {Level::kInfo, "", "level=info"},
      {Level::kWarning, "ok", "level=warning msg=ok"},
      {Level::kError, "sdk::TextToSpeech error: bad \"tok\"\ncontent: 你好",
       R"(level=error msg="sdk::TextToSpeech error: bad \"tok\"\ncontent: 你好")"},
      {Level::kFatal, "start server error: \xff", R"(level=fatal msg="start server error: \xff")"},
      {Level::kPanic, "p", "level=panic msg=p"},
      {Level::kDebug, "d", "level=debug msg=d"},
      {Level::kTrace, "t", "level=trace msg=t"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatPlain(At(kT), hours(8), c.level, c.message), time + c.want + "\n") << c.want;
  }
  // A time ending in Z is quoted just like one with a numeric offset.
  EXPECT_EQ(FormatPlain(At(kT), seconds(0), Level::kInfo, "hi"),
            "time=\"2021-03-07T10:04:59Z\" level=info msg=hi\n");
}

TEST(FormatTest, TerminalLayout) {
  struct Case {
    Level level;
    std::string label;
  };
  const Case cases[] = {
      {Level::kPanic, "\x1b[31mPANI"}, {Level::kFatal, "\x1b[31mFATA"},
      {Level::kError, "\x1b[31mERRO"}, {Level::kWarning, "\x1b[33mWARN"},
      {Level::kInfo, "\x1b[36mINFO"},  {Level::kDebug, "\x1b[37mDEBU"},
      {Level::kTrace, "\x1b[37mTRAC"},
  };
  const std::string msg = "tts content: hello";  // 18 code points
  for (const auto& c : cases) {
    // The 18 code points of the message leave 44 - 18 = 26 spaces, and the closing space comes on
    // top of them.
    EXPECT_EQ(FormatTerminal(c.level, 7, msg),
              c.label + "\x1b[0m[0007] " + msg + std::string(26, ' ') + " \n");
  }
  // An empty message still fills the whole width, unlike the plain layout, which drops its msg
  // pair.
  EXPECT_EQ(FormatTerminal(Level::kInfo, 0, ""),
            "\x1b[36mINFO\x1b[0m[0000] " + std::string(44, ' ') + " \n");
  // Whole seconds in at least four digits, in 64 bits.
  EXPECT_EQ(FormatTerminal(Level::kInfo, 12345, "x").substr(13, 8), "[12345] ");
  // The text before the bracket is 5 bytes of colour, 4 of label and 4 of reset, hence position
  // 13. Ten digits, two brackets and a space make the length 13 as well; the value does not fit in
  // 32 bits.
  EXPECT_EQ(FormatTerminal(Level::kInfo, 5000000000, "x").substr(13, 13), "[5000000000] ");
}

TEST(FormatTest, TerminalPadsByCodePointsAndKeepsTheMessage) {
  const std::string prefix = "\x1b[36mINFO\x1b[0m[0001] ";
  struct Case {
    std::string message;
    std::size_t pad;
  };
  // Here pad is the width less the code points. In the second case one three-byte character and
  // two stray bytes count as 3; in the last, the newline, the quotes and the tab count as one
  // each, which gives 21.
  const Case cases[] = {
      {"tts content: 你好，世界", 44 - 18},  // 18 code points, 28 bytes
      {"\xe4\xb8\xad\xff\xfe", 44 - 3},      // an invalid byte counts as one
      {std::string(44, 'a'), 0},
      {"line\nbreak \"quoted\" \t", 44 - 21},  // neither quoted nor escaped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTerminal(Level::kInfo, 1, c.message),
              prefix + c.message + std::string(c.pad, ' ') + " \n")
        << c.message;
  }
  // A longer message is not cut.
  const std::string long_text(30, 'x');
  // With the 30 letters before it the message has 50 code points, six over the width, so only the
  // closing space and the newline follow.
  const std::string cjk = "中文中文中文中文中文中文中文中文中文中文";  // 20 code points
  EXPECT_EQ(FormatTerminal(Level::kInfo, 1, long_text + cjk), prefix + long_text + cjk + " \n");
}

}  // namespace
}  // namespace speakd::log
