/*
 * Compares whole JSON strings, so the order of the keys, the commas and the lack of white space
 * are pinned along with the values. Each status is filled in by hand, with no queue behind it, and
 * its times come from At.
 */
#include "speakd/status_json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace speakd {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

// 2026-12-29 and a time of day, with a fraction that the answer cuts off.
std::chrono::system_clock::time_point At(std::chrono::seconds time_of_day) {
  // sys_days is midnight UTC, so At(18h + 5s) is 18:00:05.250 and must be written as 18:00:05Z.
  return sys_days{std::chrono::year{2026} / 12 / 29} + time_of_day + 250ms;
}

TEST(StatusJSON, IdleIsNullAndEmpty) {
  QueueStatus s;
  s.started = At(7h);
  EXPECT_EQ(StatusJSON(s),
            R"({"speaking":null,"waiting":[],"spoken":0,"failed":0,"started":"2026-12-29T07:00:00Z"})");
}

TEST(StatusJSON, SpeakingAndWaitingInOrderWithTextsEscaped) {
  QueueStatus s;
  s.speaking = QueueEntry{.text = "Dinner is ready", .priority = Priority::normal,
                          .source = Source::http, .since = At(18h + 5s)};
  s.waiting = {{.text = "say \"hi\"\\\n\t\x01<&>", .priority = Priority::alert,
                .source = Source::mqtt, .since = {}},
               {.text = "Grüße 你好", .priority = Priority::low, .source = Source::http,
                .since = {}}};
  s.spoken = 12;
  s.failed = 1;
  s.started = At(7h);
  EXPECT_EQ(
      StatusJSON(s),
      R"({"speaking":{"text":"Dinner is ready","priority":"normal","source":"http",)"
      R"("since":"2026-12-29T18:00:05Z"},"waiting":[)"
      R"({"text":"say \"hi\"\\\n\t\u0001\u003c\u0026\u003e","priority":"alert","source":"mqtt"},)"
      R"({"text":"Grüße 你好","priority":"low","source":"http"}],)"
      R"("spoken":12,"failed":1,"started":"2026-12-29T07:00:00Z"})");
}

TEST(StatusJSON, CountsFallbacksOnlyWithALocalVoice) {
  QueueStatus s;
  s.started = At(7h);
  s.spoken = 3;
  // A count of zero differs from no count: here the key is expected, while the idle test leaves
  // fallbacks unset and expects none.
  s.fallbacks = 0;
  EXPECT_EQ(StatusJSON(s),
            R"({"speaking":null,"waiting":[],"spoken":3,"failed":0,"fallbacks":0,)"
            R"("started":"2026-12-29T07:00:00Z"})");
}

TEST(StopCountsJSON, BothCounts) {
  EXPECT_EQ(StopCountsJSON({.stopped = 1, .cancelled = 0}), R"({"stopped":1,"cancelled":0})");
  EXPECT_EQ(StopCountsJSON({.stopped = 0, .cancelled = 3}), R"({"stopped":0,"cancelled":3})");
}

}  // namespace
}  // namespace speakd
