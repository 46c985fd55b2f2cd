/*
 * Drives AnnouncementQueue by hand through the steps a speaking thread would take, with no thread,
 * sound or synthesis. One test follows the order of texts as alerts arrive, interrupt and finish,
 * and the counts this leaves; the other follows the refusals, for a busy and for a full queue.
 * Results are turned into short strings first, so that a failed check shows the whole order or the
 * reason for a refusal.
 */
#include "speaker/queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace speakd {
namespace {

using std::chrono::system_clock;

// The null is the callback, which the queue only carries and never calls.
AnnouncementQueue::Item Text(std::string text, Priority priority = Priority::normal) {
  return {Announcement{.text = std::move(text), .voice = {}, .priority = priority}, nullptr};
}

std::vector<std::string> Waiting(const AnnouncementQueue& q) {
  std::vector<std::string> texts;
  for (const QueueEntry& e : q.Status().waiting) texts.push_back(e.text);
  return texts;
}

std::string Speaking(const AnnouncementQueue& q) {
  const auto s = q.Status().speaking;
  return s ? s->text : "";
}

// The error's kind and text, or "taken: " and whether it interrupts the current text.
std::string Told(const std::expected<bool, SpeakError>& added) {
  if (added) return std::string("taken: ") + (*added ? "interrupts" : "waits");
  // Indexed by the number of the ErrorKind, so the names must stand in the order of its values.
  static constexpr const char* kKinds[] = {"caller",    "cloud", "machine", "stopped",
                                           "withdrawn", "busy",  "full"};
  return std::string(kKinds[static_cast<int>(added.error().kind)]) + ": " + added.error().text;
}

// Alerts go ahead of the normal and low texts, behind earlier alerts, and interrupt only a text
// that is not an alert; an interrupted text goes back behind the waiting alerts, ahead of the
// rest.
TEST(AnnouncementQueueTest, KeepsArrivalOrderWithAlertsFirst) {
  // An hour back, so that it cannot be mistaken for a time taken during the test.
  const auto started = system_clock::now() - std::chrono::hours(1);
  AnnouncementQueue q(started);
  for (const auto& [text, priority] : {std::pair{"n1", Priority::normal},
                                       {"n2", Priority::normal},
                                       {"a1", Priority::alert},
                                       {"n3", Priority::normal},
                                       {"a2", Priority::alert}}) {
    // a1 goes in at index 0 and a2 at index 1, ahead of n1, n2 and n3. Even the alerts only wait,
    // since there is no current text to interrupt.
    EXPECT_EQ(Told(q.Add(Text(text, priority))), "taken: waits") << "nothing is spoken yet";
  }
  EXPECT_EQ(Waiting(q), (std::vector<std::string>{"a1", "a2", "n1", "n2", "n3"}));

  const auto now = system_clock::now();
  ASSERT_TRUE(q.TakeNext(now));
  EXPECT_FALSE(q.TakeNext(now)) << "one text at a time";
  EXPECT_EQ(Speaking(q), "a1");
  EXPECT_EQ(q.Status().speaking->since, now);
  EXPECT_EQ(Told(q.Add(Text("a3", Priority::alert))), "taken: waits")
      << "an alert never interrupts an alert";
  EXPECT_EQ(Waiting(q), (std::vector<std::string>{"a2", "a3", "n1", "n2", "n3"}));

  EXPECT_EQ(q.Finish(true).announcement.text, "a1");
  ASSERT_TRUE(q.TakeNext(now));  // a2
  (void)q.Finish(true);
  ASSERT_TRUE(q.TakeNext(now));  // a3
  (void)q.Finish(false);
  ASSERT_TRUE(q.TakeNext(now));
  EXPECT_EQ(Speaking(q), "n1");
  EXPECT_EQ(Told(q.Add(Text("a4", Priority::alert))), "taken: interrupts");
  // n1 stays the current text until PutBack, so a second alert is told that it interrupts as well.
  EXPECT_EQ(Told(q.Add(Text("a5", Priority::alert))), "taken: interrupts");
  q.PutBack();
  EXPECT_EQ(Speaking(q), "");
  // With two alerts waiting n1 returns at index 2, ahead of n2, which arrived after it.
  EXPECT_EQ(Waiting(q), (std::vector<std::string>{"a4", "a5", "n1", "n2", "n3"}));
  EXPECT_EQ(Told(q.Add(Text("a6", Priority::alert))), "taken: waits");
  EXPECT_EQ(Waiting(q), (std::vector<std::string>{"a4", "a5", "a6", "n1", "n2", "n3"}));

  const QueueStatus status = q.Status();
  // a1 and a2 were spoken and a3 failed; n1, put back, counts as neither.
  EXPECT_EQ(status.spoken, 2u);
  EXPECT_EQ(status.failed, 1u);
  EXPECT_EQ(status.started, started);
  EXPECT_EQ(status.waiting[0].priority, Priority::alert);
  EXPECT_EQ(status.waiting[3].priority, Priority::normal);

  EXPECT_EQ(q.TakeWaiting().size(), 6u);
  EXPECT_TRUE(q.Empty());
  // The one failure of a3 and the six dropped here.
  EXPECT_EQ(q.Status().failed, 7u) << "the dropped texts count as failed";
}

// A low text is taken only into an empty queue; beyond kMaxWaiting every text is refused, the
// low one as busy first. An interrupted text goes back even into a full queue.
TEST(AnnouncementQueueTest, RefusesLowWhileBusyAndAnyTextWhenFull) {
  AnnouncementQueue q;
  EXPECT_EQ(Told(q.Add(Text("quiet", Priority::low))), "taken: waits");
  // The first "busy" is the kind that Told puts in front, the second belongs to the error's own
  // text.
  EXPECT_EQ(Told(q.Add(Text("quiet 2", Priority::low))), "busy: busy: another text is being spoken")
      << "a text waits";
  ASSERT_TRUE(q.TakeNext(system_clock::now()));
  EXPECT_EQ(Told(q.Add(Text("quiet 3", Priority::low))), "busy: busy: another text is being spoken")
      << "a text is spoken";
  (void)q.Finish(true);
  EXPECT_EQ(Told(q.Add(Text("quiet 4", Priority::low))), "taken: waits") << "idle again";
  ASSERT_TRUE(q.TakeNext(system_clock::now()));

  // Starts at 1 to leave one place free, which the alert below takes. The current text has no part
  // in the limit.
  for (std::size_t i = 1; i < kMaxWaiting; ++i) ASSERT_TRUE(q.Add(Text("n")).has_value()) << i;
  EXPECT_EQ(Told(q.Add(Text("alert", Priority::alert))), "taken: interrupts");
  ASSERT_EQ(q.Waiting(), kMaxWaiting);
  for (const Priority p : {Priority::normal, Priority::alert}) {
    EXPECT_EQ(Told(q.Add(Text("one more", p))), "full: too many texts waiting");
  }
  // The queue is both full and busy here, and busy is the answer a low text gets.
  EXPECT_EQ(Told(q.Add(Text("one more", Priority::low))),
            "busy: busy: another text is being spoken");
  q.PutBack();
  // One over the limit, since only Add refuses. The low "quiet 4" comes back right behind the
  // alert and ahead of the normal texts, by its place and not its priority.
  EXPECT_EQ(q.Waiting(), kMaxWaiting + 1);
  EXPECT_EQ(Waiting(q)[0], "alert");
  EXPECT_EQ(Waiting(q)[1], "quiet 4");
}

}  // namespace
}  // namespace speakd
