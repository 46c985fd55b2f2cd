#include "engine/console.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

namespace speakd::engine {
namespace {

using namespace std::chrono_literals;

// The values sit on both sides of each unit change. The minimum is about -9223372036.85s, cut to
// 9223372036 whole seconds: 2562047 hours leave 2836 seconds, which is 47m16s.
TEST(FormatElapsed, ShortestFormWithUnit) {
  const std::pair<std::chrono::nanoseconds, std::string_view> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1000ns, "1µs"},
      {12500ns, "12.5µs"},
      {999999ns, "999.999µs"},
      {1ms, "1ms"},
      {1234567ns, "1.234567ms"},
      {1s, "1s"},
      {3s, "3s"},
      {1s + 1ns, "1.000000001s"},
      {59500ms, "59.5s"},
      {60s, "1m0s"},
      {60s + 500ms, "1m0s"},  // above one minute: whole seconds
      {90s, "1m30s"},
      {90s + 999ms, "1m30s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s + 400ms, "1h2m3s"},
      {100h, "100h0m0s"},
      {-1500ns, "-1.5µs"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(FormatElapsed(d), text) << d.count();
}

// Returned by value, so a test can change its own copy without affecting others.
RequestLogEntry Entry() {
  return {.time = {2024, 3, 7, 8, 4, 9},
          .status = 200,
          .elapsed = 1234567ns,
          .client = "127.0.0.1",
          .method = "GET",
          .path = "/",
          .query = "q=hi"};
}

// The request log and the fault report show the wall clock in the local zone.
TEST(ToLocalTime, FollowsTheLocalZone) {
  const char* const saved = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer getenv returned. After this, saved only tells
  // an unset TZ from an empty one.
  const std::string before = saved ? saved : "";
  const std::chrono::system_clock::time_point t{std::chrono::seconds(1615111499)};
  ::setenv("TZ", "<+0530>-5:30", 1);  // 2021-03-07T10:04:59Z is 15:34:59 there
  ::tzset();
  // Converted while the zone is in force. POSIX offsets count westward, so "-5:30" lies east of
  // UTC, and tzset makes the new value take effect.
  const LocalTime east = ToLocalTime(t);
  ::setenv("TZ", "<-10>10", 1);
  ::tzset();
  // Ten hours behind UTC turns 10:04:59 into 00:04:59 on the same day.
  const LocalTime west = ToLocalTime(t);
  // An unset TZ is unset again rather than left empty, since the two can select different zones.
  saved ? ::setenv("TZ", before.c_str(), 1) : ::unsetenv("TZ");
  ::tzset();
  RequestLogEntry e = Entry();
  e.time = east;
  // The 31 characters are the 9 of the tag with its space, the 21 of the date and time, and one
  // space.
  EXPECT_EQ(RequestLogLine(e, false).substr(0, 31), "[SPEAKD] 2021/03/07 - 15:34:59 ");
  const std::string report = FaultReport(west, "", "boom", "");
  EXPECT_TRUE(
      report.starts_with("\n\n\x1b[31m2021/03/07 00:04:59 [Recovery] 2021/03/07 - 00:04:59"))
      << report;
}

TEST(RequestLogLine, PlainLine) {
  const LocalTime t = Entry().time;
  // The quoted path shows both treatments of non-ASCII bytes: the stray \xff is written as an
  // escape, while the valid three-byte UTF-8 character passes through.
  const std::pair<RequestLogEntry, std::string_view> cases[] = {
      {Entry(),
       "[SPEAKD] 2024/03/07 - 08:04:09 | 200 |    1.234567ms |       127.0.0.1 |GET     "
       "\"/?q=hi\"\n"},
      // "12.5µs" is 6 code points (7 bytes): padded with 7 spaces; the path is quoted.
      {{t, 404, 12500ns, "2001:db8::1", "OPTIONS", "/a\"b\\\n\xff\xe4\xbd\xa0", ""},
       "[SPEAKD] 2024/03/07 - 08:04:09 | 404 |        12.5µs |     2001:db8::1 |OPTIONS "
       "\"/a\\\"b\\\\\\n\\xff\xe4\xbd\xa0\"\n"},
      // Wider than their columns: nothing is cut.
      {{t, 404, 1h + 2min + 3s, "a-very-long-client-name.example", "PROPFIND", "/", ""},
       "[SPEAKD] 2024/03/07 - 08:04:09 | 404 |        1h2m3s | "
       "a-very-long-client-name.example |PROPFIND \"/\"\n"},
  };
  for (const auto& [entry, line] : cases) EXPECT_EQ(RequestLogLine(entry, false), line);
}

TEST(RequestLogLine, PathAndQueryOver4KiBAreCutBeforeQuoting) {
  const std::string q4k = "q=" + std::string(4094, 'a'), slashes(5000, '/');
  const std::string q1m = "q=" + std::string(1 << 20, '%'), quotes(4097, '"');
  const struct {
    std::string_view path, query;
    std::string target;  // inside the quotes
  } cases[] = {
      {"/", q4k, "/?" + q4k},  // at 4 KiB: whole
      {"/", q1m, "/?q=" + std::string(4094, '%') + "… (1044482 more bytes)"},
      {slashes, "", std::string(4096, '/') + "… (904 more bytes)"},
      {slashes, "q=hi", std::string(4096, '/') + "… (904 more bytes)?q=hi"},
      // 4096 of the caller's quotes, each escaped whole.
      {quotes, "",
       [] {
         std::string escaped;
         for (int i = 0; i < 4096; ++i) escaped += "\\\"";
         return escaped + "… (1 more bytes)";
       }()},
  };
  for (const auto& c : cases) {
    RequestLogEntry e = Entry();
    e.path = c.path;
    e.query = c.query;
    EXPECT_EQ(RequestLogLine(e, false),
              "[SPEAKD] 2024/03/07 - 08:04:09 | 200 |    1.234567ms |       127.0.0.1 |GET     \"" +
                  c.target + "\"\n");
  }
}

TEST(RequestLogLine, ColouredStatusAndMethod) {
  // Both escapes enclose the padding as well, so the coloured cells keep their full width.
  EXPECT_EQ(RequestLogLine(Entry(), true),
            "[SPEAKD] 2024/03/07 - 08:04:09 |\x1b[97;42m 200 \x1b[0m|    1.234567ms |       "
            "127.0.0.1 |\x1b[97;44mGET    \x1b[0m \"/?q=hi\"\n");

  // 101 has no range of its own and takes the colour of 500.
  const std::pair<int, std::string_view> statuses[] = {
      {301, "\x1b[90;47m"}, {404, "\x1b[90;43m"}, {500, "\x1b[97;41m"}, {101, "\x1b[97;41m"}};
  for (const auto& [status, colour] : statuses) {
    RequestLogEntry e = Entry();
    e.status = status;
    const std::string line = RequestLogLine(e, true);
    // The bar directly before the escape and directly after the reset shows that the colour fills
    // the cell and does not leak into the next one.
    EXPECT_NE(line.find("|" + std::string(colour) + " " + std::to_string(status) + " \x1b[0m|"),
              std::string::npos)
        << line;
  }
  // GET is missing here because the full line above already covers it.
  const std::pair<std::string_view, std::string_view> methods[] = {
      {"POST", "97;46"},  {"PUT", "90;43"},  {"DELETE", "97;41"},
      {"PATCH", "97;42"}, {"HEAD", "97;45"}, {"OPTIONS", "90;47"}};
  for (const auto& [method, colour] : methods) {
    RequestLogEntry e = Entry();
    e.method = method;
    EXPECT_NE(
        RequestLogLine(e, true).find("|\x1b[" + std::string(colour) + "m" + std::string(method)),
        std::string::npos)
        << method;
  }
  RequestLogEntry e = Entry();
  e.method = "BREW";  // no colour of its own: written plain
  // Four spaces follow BREW: three pad it to 7 columns and one separates it from the path.
  EXPECT_NE(RequestLogLine(e, true).find(" |BREW    \"/?q=hi\""), std::string::npos);
}

TEST(ClientAddress, ForwardedThenRealIpThenPeer) {
  Request r;
  r.peer = "10.0.0.9";
  EXPECT_EQ(ClientAddress(r), "10.0.0.9");
  // The lower-case name and the surrounding spaces check that names match in any case and values
  // are trimmed.
  r.headers = {{"x-real-ip", " 192.0.2.7 "}};
  EXPECT_EQ(ClientAddress(r), "192.0.2.7");
  // Added after the other header yet it wins, so precedence goes by name and not by position.
  r.headers.emplace_back("X-Forwarded-For", " 198.51.100.1 , 192.0.2.1");
  EXPECT_EQ(ClientAddress(r), "198.51.100.1");
  r.headers = {{"X-Forwarded-For", " , 192.0.2.1"}, {"X-Real-Ip", "192.0.2.7"}};
  EXPECT_EQ(ClientAddress(r), "192.0.2.7");  // an empty first entry does not count
}

TEST(Notices, DebugLines) {
  EXPECT_EQ(
      RouteNotice("GET", "/", "speakd.handler.tts"),
      "[SPEAKD-debug] GET    /                         --> speakd.handler.tts (3 handlers)\n");
  EXPECT_EQ(ListeningNotice(":8080"), "[SPEAKD-debug] Listening and serving HTTP on :8080\n");
  EXPECT_EQ(ServeErrorNotice("listen tcp :1: bind: permission denied"),
            "[SPEAKD-debug] [ERROR] listen tcp :1: bind: permission denied\n");
  const std::string created = EngineCreatedNotice();
  std::size_t lines = 0;
  // Counts the tags. Stepping one past each match keeps find from returning the same one, and
  // equality with the newline count catches a line added without its tag.
  for (std::size_t at = 0; (at = created.find("[SPEAKD-debug] ", at)) != std::string::npos; ++at) {
    ++lines;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(std::count(created.begin(), created.end(), '\n')));
  EXPECT_NE(created.find("request-log and recovery"), std::string::npos);
  EXPECT_NE(created.find("SPEAKD_MODE=release"), std::string::npos);
}

TEST(FaultReport, RequestMaskedAndFramed) {
  Request r;
  r.method = "GET";
  r.target = "/?q=x";
  r.version = 11;
  r.headers = {{"Host", "localhost"}, {"authorization", "Bearer secret"}};
  const std::string dump = RequestDump(r);
  EXPECT_EQ(dump, "GET /?q=x HTTP/1.1\r\nHost: localhost\r\nauthorization: *\r\n\r\n");

  r.target = "/?q=" + std::string(5000, 'a');
  r.headers = {{"Host", "localhost"}, {"X-Pad", std::string(4097, 'p')}};
  EXPECT_EQ(RequestDump(r),
            "GET /?q=" + std::string(4092, 'a') + "… (908 more bytes) HTTP/1.1\r\n" +
                "Host: localhost\r\nX-Pad: " + std::string(4096, 'p') + "… (1 more bytes)\r\n\r\n");

  const LocalTime t{2024, 3, 7, 18, 4, 59};
  EXPECT_EQ(FaultReport(t, dump, "boom", "frame 1\nframe 2\n"),
            "\n\n\x1b[31m2024/03/07 18:04:59 [Recovery] 2024/03/07 - 18:04:59 panic recovered:\n" +
                dump + "\nboom\nframe 1\nframe 2\n\x1b[0m\n");
  EXPECT_EQ(FaultReport(t, "", "boom", "frame\n"),
            "\n\n\x1b[31m2024/03/07 18:04:59 [Recovery] 2024/03/07 - 18:04:59 panic "
            "recovered:\nboom\nframe\n\x1b[0m\n");
}

}  // namespace
}  // namespace speakd::engine
