/*
 * Pins the exact text of log records: the tests take over standard error, log through the public
 * functions and match what arrived against a pattern. The layout is state of the whole process, so
 * the fixture fixes it to plain before a test and sets it back to undecided afterwards. The two
 * tests outside the fixture start from an undecided layout, because they check which one the first
 * record picks.
 */
#include "logger/logger.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/pattern.h"
#include "support/stderr_capture.h"

namespace speakd::log {
namespace {

using speakd::testing::StderrCapture;
using speakd::testing::FullMatch;
using speakd::testing::Pattern;

// Takes Z or a numeric offset, so the tests that use it pass in any zone.
const std::string kTime = R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)")re";

// Neither a text nor an exception, so AppendOperand can take it only through its Text() branch.
struct FakeError {
  std::string Text() const { return "token refused"; }
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLayoutForTesting(Layout::kPlain); }
  void TearDown() override { SetLayoutForTesting(Layout::kUndecided); }
};

TEST_F(LoggerTest, PlainRecordsJoinOperandsBySingleSpaces) {
  StderrCapture capture;
  Info("tts content:", "hello");
  // An empty operand still gets its separator, so this message ends in a space.
  Info("tts content:", std::string());
  Error("sdk::TextToSpeech error:", FakeError{}, "content:", std::string_view("你好"));
  // The bool and the char must come out as true and c, not as the numbers 1 and 99; the exception
  // goes through what().
  Warning("n", 42, -7, true, 'c', std::runtime_error("boom"));
  // With no operands the joined message is empty, and the record loses its msg pair.
  Info();
  Debug("dropped");
  Trace("dropped", 1);
  const std::string got = capture.Take();
  const Pattern want(kTime + R"( level=info msg="tts content: hello"\n)" +  //
                        kTime + R"( level=info msg="tts content: "\n)" +       //
                        kTime + R"( level=error msg="sdk::TextToSpeech error: token refused )" +
                        R"(content: 你好"\n)" +                                    //
                        kTime + R"( level=warning msg="n 42 -7 true c boom"\n)" +  //
                        kTime + R"( level=info\n)");
  EXPECT_TRUE(want.Matches(got)) << got;
}

TEST_F(LoggerTest, PlainTimeCarriesTheLocalOffset) {
  // Only tested for null later on: setenv may invalidate the pointer, so the value is copied
  // first.
  const char* const saved = std::getenv("TZ");
  const std::string before = saved ? saved : "";
  std::string got;
  // POSIX zone strings count the other way round: -5:30 is what is added to local time to reach
  // UTC, so it stands for +05:30.
  for (const char* zone : {"<+0530>-5:30", "<-0930>9:30", "UTC"}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    StderrCapture capture;
    Info("zoned");
    got += capture.Take();
  }
  // An empty TZ is not the same as an unset one, so a variable that was unset is removed again.
  saved ? ::setenv("TZ", before.c_str(), 1) : ::unsetenv("TZ");
  ::tzset();
  const std::string stamp = R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)re";
  const Pattern want(stamp + R"(\+05:30" level=info msg=zoned\n)" +  //
                        stamp + R"(-09:30" level=info msg=zoned\n)" +   //
                        stamp + R"(Z" level=info msg=zoned\n)");
  EXPECT_TRUE(want.Matches(got)) << got;
}

TEST_F(LoggerTest, TerminalLayoutWhenForced) {
  SetLayoutForTesting(Layout::kTerminal);
  StderrCapture capture;
  Info("tts content:", "hello");
  const std::string got = capture.Take();
  // "tts content: hello" has 18 characters, so 26 spaces fill it to 44; one more space precedes
  // the newline.
  const Pattern want("\x1b\\[36mINFO\x1b\\[0m\\[\\d{4,}\\] tts content: hello {26} \n");
  EXPECT_TRUE(want.Matches(got)) << got;
}

TEST_F(LoggerTest, RecordsFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kRecords = 300;
  const std::string text(500, 'x');
  StderrCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it while the threads run; the rest may be
    // references, as the threads are joined before those objects go.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) Info("thread", t, "record", i, text);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(capture.Take());
  const Pattern want(kTime + " level=info msg=\"thread [0-3] record \\d+ x{500}\"");
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_TRUE(want.Matches(line)) << line;
  }
  // The pattern checks each line by itself; only the count, 4 * 300 = 1200, shows that no record
  // was lost.
  EXPECT_EQ(count, kThreads * kRecords);
}

TEST_F(LoggerTest, PanicWritesThenThrows) {
  StderrCapture capture;
  EXPECT_THROW(Panic("handler", "broke"), std::runtime_error);
  EXPECT_TRUE(FullMatch(capture.Take(), kTime + R"( level=panic msg="handler broke"\n)"));
}

// Writes straight to the descriptor, so if the handler ran, its text would follow the record and
// break the match at the end of the output.
void SayCleanUpRan() { ::write(STDERR_FILENO, "clean-up ran\n", 13); }

// The statement runs in a child process, so neither the exit handler nor the layout change reaches
// the other tests.
TEST(LoggerDeathTest, FatalWritesOneRecordAndExitsWithoutCleanUp) {
  // The child's standard error is a pipe, so the first record picks the plain layout.
  EXPECT_EXIT(
      {
        SetLayoutForTesting(Layout::kUndecided);
        std::atexit(SayCleanUpRan);
        Fatal("start server error:", "listen tcp: address in use");
      },
      ::testing::ExitedWithCode(1),
      ::testing::ContainsRegex(
          R"(^time="[-0-9T:+Z]+" level=fatal msg="start server error: listen tcp: address in use")"
          "\n$"));
}

// Opens a pseudo-terminal in raw mode; returns {controller, terminal} or {-1, -1}.
std::pair<int, int> OpenTerminal() {
  const int controller = ::posix_openpt(O_RDWR | O_NOCTTY);
  // The terminal side can be opened only after grantpt and unlockpt have succeeded.
  if (controller < 0 || ::grantpt(controller) != 0 || ::unlockpt(controller) != 0) return {-1, -1};
  const int terminal = ::open(::ptsname(controller), O_RDWR | O_NOCTTY);
  // Raw mode turns output processing off; otherwise the terminal could change "\n" to "\r\n" and
  // the pattern would not match.
  termios raw{};
  if (terminal < 0 || ::tcgetattr(terminal, &raw) != 0) return {-1, -1};
  ::cfmakeraw(&raw);
  ::tcsetattr(terminal, TCSANOW, &raw);
  return {controller, terminal};
}

TEST(LoggerLayoutTest, ChosenOnceByTheFirstRecord) {
  const auto [controller, terminal] = OpenTerminal();
  ASSERT_GE(controller, 0);
  SetLayoutForTesting(Layout::kUndecided);
  // Keeps the real standard error, which is put back before any check can print a failure.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(terminal, STDERR_FILENO);
  Info("on a terminal");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);

  std::string got;
  char buf[512];
  // The record may arrive in pieces, so reading goes on until a newline; a poll that sees nothing
  // for 500 ms ends the loop.
  for (int i = 0; i < 10 && got.find('\n') == std::string::npos; ++i) {
    pollfd p{controller, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) break;
    const ssize_t n = ::read(controller, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, n);
  }
  // "on a terminal" has 13 characters, which leaves 31 spaces of padding.
  EXPECT_TRUE(FullMatch(got, "\x1b\\[36mINFO\x1b\\[0m\\[\\d{4}\\] on a terminal {31} \n"))
      << got;

  // Standard error is no longer a terminal, but the layout stays.
  {
    StderrCapture capture;
    Info("still");
    EXPECT_THAT(capture.Take(), ::testing::StartsWith("\x1b[36mINFO"));
  }
  // No fixture does this here, and a later test would otherwise inherit the terminal layout.
  SetLayoutForTesting(Layout::kUndecided);
  ::close(terminal);
  ::close(controller);
}

}  // namespace
}  // namespace speakd::log
