/*
 * Checks the parser at three levels: Parse against a table of argument lists, Usage against its
 * exact bytes, and ParseOrExit up to the end of the process. The table and the exit test share one
 * registered option, addr, and each expected error in the table is an error line joined to the
 * same usage text. The usage test registers its own options, to see sorting, quoting and an option
 * that takes the name of help.
 */
#include "flags/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace speakd::flags {
namespace {

const Option kOptions[] = {{"addr", ":8080", "server address"}};
// The quotes around :8080 are part of the output: Usage passes a default through util::Quote.
const std::string kUsage =
    "Usage of ./speakd:\n"
    "  -addr string\n"
    "    \tserver address (default \":8080\")\n";

// An empty stderr marks a case that must succeed. That is unambiguous, because each failure
// carries at least the usage text.
struct Case {
  std::vector<std::string> args;
  std::string addr;    // when parsing succeeds
  std::string stderr;  // when it does not: the exact text, exit status 2
};

TEST(FlagsTest, ArgumentListsAndTheirOutcome) {
  const Case cases[] = {
      {{}, ":8080", ""},
      {{"-addr", "x", "y"}, "x", ""},
      {{"--addr", "127.0.0.1:9000"}, "127.0.0.1:9000", ""},
      {{"-addr=:1"}, ":1", ""},
      {{"--addr=a=b"}, "a=b", ""},
      {{"-addr="}, "", ""},
      {{"-addr", ""}, "", ""},
      {{"-addr", "-h"}, "-h", ""},  // a value may start with a dash
      {{"-addr", "--"}, "--", ""},
      {{"-addr", "a", "--addr=b", "-addr", "c"}, "c", ""},  // the last counts
      {{"--", "-addr", "x"}, ":8080", ""},                  // "--" stops
      {{"-addr", "x", "--", "-bogus"}, "x", ""},
      {{"-", "-addr", "x"}, ":8080", ""},  // a lone dash stops
      {{"serve", "-addr", "x"}, ":8080", ""},
      {{"-addr", "x", "stray", "-bogus", "---"}, "x", ""},
      {{"-addr"}, "", "flag needs an argument: -addr\n" + kUsage},
      {{"--addr"}, "", "flag needs an argument: -addr\n" + kUsage},
      {{"-port", "1"}, "", "flag provided but not defined: -port\n" + kUsage},
      {{"--port=1"}, "", "flag provided but not defined: -port\n" + kUsage},
      {{"-Addr=x"}, "", "flag provided but not defined: -Addr\n" + kUsage},
      {{"-hx"}, "", "flag provided but not defined: -hx\n" + kUsage},
      {{"-a=b=c"}, "", "flag provided but not defined: -a\n" + kUsage},
      {{"---addr", "x"}, "", "bad flag syntax: ---addr\n" + kUsage},
      {{"---"}, "", "bad flag syntax: ---\n" + kUsage},
      {{"-=x"}, "", "bad flag syntax: -=x\n" + kUsage},
      {{"--=x"}, "", "bad flag syntax: --=x\n" + kUsage},
      {{"-="}, "", "bad flag syntax: -=\n" + kUsage},
      {{"-addr", "x", "-bogus"}, "", "flag provided but not defined: -bogus\n" + kUsage},
      // Help, with one or two dashes and whatever value, prints only the usage.
      {{"-h"}, "", kUsage},
      {{"--h"}, "", kUsage},
      {{"-help"}, "", kUsage},
      {{"--help"}, "", kUsage},
      {{"-h=1"}, "", kUsage},
      {{"-addr", "x", "-help", "-bogus"}, "", kUsage},
  };
  for (const Case& c : cases) {
    std::string args;
    // The brackets keep empty arguments visible: {"-addr", ""} is traced as " [-addr] []".
    for (const auto& a : c.args) args += " [" + a + "]";
    SCOPED_TRACE(args);
    const auto values = Parse(kOptions, "./speakd", c.args);
    if (c.stderr.empty()) {
      ASSERT_TRUE(values) << values.error().text;
      EXPECT_EQ(values->at("addr"), c.addr);
    } else {
      ASSERT_FALSE(values);
      EXPECT_EQ(values.error().text, c.stderr);
      EXPECT_EQ(values.error().exit_status, 2);
    }
  }
}

TEST(FlagsTest, UsageListsEveryOptionByName) {
  // Registered out of order on purpose: the usage must list addr, h, zone. The line break in the
  // second usage checks the indent of later lines.
  const Option options[] = {{"zone", "", "time zone"},
                            {"addr", "say \"hi\"", "listen\naddress"},
                            {"h", "x", "a registered h is an option"}};
  EXPECT_EQ(Usage("/usr/bin/speakd", options),
            "Usage of /usr/bin/speakd:\n"
            "  -addr string\n"
            "    \tlisten\n"
            "    \taddress (default \"say \\\"hi\\\"\")\n"
            "  -h string\n"
            "    \ta registered h is an option (default \"x\")\n"
            "  -zone string\n"
            "    \ttime zone\n");
  // With h registered, "-h" takes "1" as its value instead of asking for help.
  const auto values = Parse(options, "p", std::vector<std::string>{"-h", "1", "--zone=UTC"});
  ASSERT_TRUE(values) << values.error().text;
  // addr was not given and keeps its default, with the quotes unescaped: escaping belongs to the
  // usage text alone.
  EXPECT_EQ(*values, (Values{{"addr", "say \"hi\""}, {"h", "1"}, {"zone", "UTC"}}));
}

TEST(FlagsDeathTest, ParseOrExitWritesTheOutcomeAndExits) {
  // The array has no null at its end, so argc must match its length.
  const char* bad[] = {"speakd", "-addr"};
  // EXPECT_EXIT runs the call in a child process, as std::exit would end the test run. The ^
  // demands that nothing is written before the error line; what follows the matched text is left
  // open.
  EXPECT_EXIT(ParseOrExit(kOptions, 2, bad), testing::ExitedWithCode(2),
              "^flag needs an argument: -addr\nUsage of speakd:\n");
  const char* help[] = {"./bin/speakd", "--help"};
  EXPECT_EXIT(ParseOrExit(kOptions, 2, help), testing::ExitedWithCode(2),
              "^Usage of ./bin/speakd:\n  -addr string\n");
  const char* good[] = {"speakd", "-addr", ":9"};
  EXPECT_EQ(ParseOrExit(kOptions, 3, good).at("addr"), ":9");
}

}  // namespace
}  // namespace speakd::flags
