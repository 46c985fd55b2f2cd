/*
 * Runs a Bridge against a private broker: a test client publishes says, a fake speaker receives
 * them from the bridge, and the answers are read back from the finished and error topics while the
 * records are read from captured standard error. One fake is a function that returns the outcome
 * once a text is spoken; the other is a queue that takes a say at once and reports its outcome
 * later through a callback. A test starts the broker first, since the bridge's settings need its
 * URL, then waits for the bridge to connect before it publishes live says. That something does not
 * happen is shown by a short quiet wait, or by a later say turning up first. The tests of Backoff
 * and of an unreadable CA file need no broker.
 */
#include "hermes/bridge.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backoff.h"
#include "hermes/messages.h"
#include "logger/logger.h"
#include "support/broker.h"
#include "support/stderr_capture.h"

namespace speakd::hermes {
namespace {

using speakd::testing::kDefaultWait;
using speakd::testing::PrivateBroker;
using speakd::testing::TestClient;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Held as std::string so that the tests can join them to literals with + when they build the
// records they expect.
const std::string kSay(kSayTopic), kFinished(kSayFinishedTopic), kError(kErrorTopic);
// How long a test looks for something that must not come.
constexpr milliseconds kQuiet{300};
// The bound of the slowest waits: a held say, and the answers after thousands of messages (under
// a sanitizer on a busy machine).
constexpr milliseconds kLongWait{60000};

// A say of exactly size bytes: text and id, padded with a key that the bridge ignores.
std::string SayOfSize(const std::string& text, const std::string& id, std::size_t size) {
  // Text and id go in unescaped, so they must hold no quote or backslash. The size must cover at
  // least head and tail: the subtraction is unsigned and would wrap to a huge padding. For text
  // "size 65536" and id "65536" the head is 41 bytes and the tail 2, so 65536 bytes need 65493 of
  // padding.
  const std::string head = R"({"text":")" + text + R"(","id":")" + id + R"(","pad":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Standard error captured while the object lives, the records in the plain layout, read as they
// come.
class LogCapture {
 public:
  // capture_ is built before this body runs and destroyed after the destructor's body, so both
  // changes of layout happen while the capture is on.
  LogCapture() { log::SetLayoutForTesting(log::Layout::kPlain); }
  ~LogCapture() { log::SetLayoutForTesting(log::Layout::kUndecided); }

  std::string Text() const { return capture_.Text(); }
  // How many records hold this level and the start of this message.
  int Count(std::string_view level, std::string_view message) const {
    // The needle leaves out the closing quote of msg, so a message matches by its start. A caller
    // that wants the message to end there passes the quote itself, as in the URL followed by \"
    // below: without it a longer message would count too. An empty message counts all records of
    // the level.
    const std::string needle = "level=" + std::string(level) + " msg=\"" + std::string(message);
    const std::string text = Text();
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  // Waits (bounded) until Count reaches n.
  bool WaitFor(std::string_view level, std::string_view message, int n = 1,
               milliseconds wait = kDefaultWait) const {
    // Count covers everything since the capture began, not since this call. To wait for a second
    // connection a test must therefore ask for n = 2; with 1 the first record would satisfy it at
    // once.
    const auto deadline = steady_clock::now() + wait;
    while (Count(level, message) < n) {
      // The deadline is looked at after a count that fell short, so even a wait of zero checks the
      // records once.
      if (steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
  }

 private:
  speakd::testing::StderrCapture capture_;
};

// The service's road as the bridge sees it: records each text when its say starts, fails the
// texts it was told to, and can hold a say until released.
class FakeSay {
 public:
  // The function keeps a pointer to this object, so the FakeSay must outlive the bridge that calls
  // it. In the fixture it does: say_ is a member, while the bridges are locals of the test bodies.
  SayFunction Function() {
    return [this](const std::string& text) -> std::expected<void, std::string> {
      std::unique_lock lock(mu_);
      // Recorded before the hold, so WaitFor can report a say as started while it is still held.
      // The tests that stop the broker or the bridge in the middle of a say depend on this.
      texts_.push_back(text);
      cv_.notify_all();
      // The wait gives up mu_ while it sleeps, which lets the test call Hold, Texts and WaitFor in
      // the meantime. It is bounded: a say nobody releases goes on after kLongWait instead of
      // hanging the run.
      cv_.wait_for(lock, kLongWait, [this] { return !held_; });
      if (const auto it = failures_.find(text); it != failures_.end()) {
        return std::unexpected(it->second);
      }
      return {};
    };
  }
  // Failures are matched by the exact text and stay set, so a text told to fail does so each time
  // it is said. Set them before publishing that text.
  void Fail(const std::string& text, const std::string& error) {
    const std::lock_guard lock(mu_);
    failures_[text] = error;
  }
  // Releases the says on the way out of a test that held them, before its bridge waits for one.
  struct Release {
    FakeSay* say;
    // Declare it after the bridge: locals are destroyed in reverse order, so the hold is lifted
    // before the bridge's destructor waits for the say. The other way round, a test that returns
    // early on a failed ASSERT would sit there until the hold times out.
    ~Release() { say->Hold(false); }
  };
  void Hold(bool held) {
    const std::lock_guard lock(mu_);
    held_ = held;
    cv_.notify_all();
  }
  std::vector<std::string> Texts() {
    const std::lock_guard lock(mu_);
    return texts_;
  }
  // Waits (bounded) until n says have started.
  bool WaitFor(std::size_t n, milliseconds wait = kDefaultWait) {
    // texts_ only grows, so n counts the says since the test began, not those since the last wait.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return texts_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
  std::map<std::string, std::string> failures_;
  bool held_ = false;
};

// The bridge is a local of each test and not a member, so it is gone before the client, the
// broker, the fake and the log capture are destroyed, in that order.
class BridgeTest : public ::testing::Test {
 protected:
  // Starts the broker and a client of the test that listens to both answers.
  void StartBroker(speakd::testing::BrokerOptions options = {}) {
    // A failed ASSERT in this helper leaves the helper, not the test that called it: the test goes
    // on with broker_ or client_ possibly empty.
    auto broker = PrivateBroker::Start(std::move(options));
    ASSERT_TRUE(broker) << broker.error();
    broker_.emplace(std::move(*broker));
    auto client = TestClient::Connect(*broker_);
    ASSERT_TRUE(client) << client.error();
    client_.emplace(std::move(*client));
    // Both subscriptions are made before a bridge exists, so no answer can be sent before the
    // client listens for it.
    ASSERT_TRUE(client_->Subscribe(kFinished));
    ASSERT_TRUE(client_->Subscribe(kError));
  }
  // Reads the URL from broker_, so StartBroker must have succeeded first.
  BrokerSettings Settings() const {
    return {.url = broker_->Url(), .site_id = "kitchen", .host_name = "test"};
  }
  std::unique_ptr<Bridge> Start(BrokerSettings settings) {
    auto bridge = Bridge::Start(std::move(settings), say_.Function());
    // The streamed error() is evaluated only when the check fails. That matters, as error() may
    // not be called on an expected that holds a value.
    EXPECT_TRUE(bridge) << bridge.error();
    return bridge ? std::move(*bridge) : nullptr;
  }
  // Starts the bridge with Settings() and waits until it listens.
  std::unique_ptr<Bridge> StartListening() {
    // Waiting for the record matters because an ordinary message is not kept for later
    // subscribers: a say published before the bridge listens would be lost, and the test would
    // time out.
    auto bridge = Start(Settings());
    EXPECT_TRUE(logs_.WaitFor("info", "mqtt: connected to " + broker_->Url() + "\""))
        << logs_.Text();
    return bridge;
  }
  void Publish(const std::string& payload) { ASSERT_TRUE(client_->Publish(kSay, payload)); }

  LogCapture logs_;  // first: it outlives everything that records
  FakeSay say_;
  std::optional<PrivateBroker> broker_;
  std::optional<TestClient> client_;
};

TEST_F(BridgeTest, SpeaksThisSitesSaysInPublishOrderAndAnswersEach) {
  StartBroker();
  auto bridge = StartListening();
  // Without a siteId the say is for this site too. The answer carries back id and sessionId, and
  // null for whichever the say left out; lang and volume do not show in it.
  Publish(R"({"text":"Dinner is ready","id":"7","sessionId":"s1","lang":"en","volume":0.5})");
  Publish(R"({"text":"for the hall","siteId":"hall","id":"h"})");
  Publish(R"({"siteId":"hall","id":"h2"})");  // malformed, but the hall's to refuse
  Publish(R"({"text":"second","siteId":"kitchen","id":"8"})");
  Publish(R"({"text":"third"})");
  // Three of the five: the two for the hall must be passed over. Since "third" was published last,
  // anything wrongly spoken before it would already stand in the list compared next.
  ASSERT_TRUE(say_.WaitFor(3));
  EXPECT_EQ(say_.Texts(), (std::vector<std::string>{"Dinner is ready", "second", "third"}));
  EXPECT_EQ(client_->Next(kFinished), R"({"id":"7","siteId":"kitchen","sessionId":"s1"})");
  EXPECT_EQ(client_->Next(kFinished), R"({"id":"8","siteId":"kitchen","sessionId":null})");
  EXPECT_EQ(client_->Next(kFinished), R"({"id":null,"siteId":"kitchen","sessionId":null})");
  // The quiet waits cover the hall's messages: neither the good one nor the one without a text may
  // be answered from here.
  EXPECT_EQ(client_->Next(kFinished, kQuiet), std::nullopt);
  EXPECT_EQ(client_->Next(kError, kQuiet), std::nullopt);
  EXPECT_EQ(say_.Texts().size(), 3u);
  EXPECT_EQ(logs_.Count("error", ""), 0) << logs_.Text();
}

TEST_F(BridgeTest, AFailedSayIsAnsweredOnBothTopicsAndTheNextIsSpoken) {
  StartBroker();
  say_.Fail("boom", "synthesis failed: quota \"exceeded\"");
  auto bridge = StartListening();
  Publish(R"({"text":"boom","id":"f1","sessionId":"s"})");
  Publish(R"({"text":"after"})");
  ASSERT_TRUE(say_.WaitFor(2));
  // The error answer has no sessionId, the finished one does. A failed say gets both, so a client
  // that waits only for the finished topic is not left hanging.
  EXPECT_EQ(client_->Next(kError),
            R"({"error":"synthesis failed: quota \"exceeded\"","siteId":"kitchen","id":"f1"})");
  EXPECT_EQ(client_->Next(kFinished), R"({"id":"f1","siteId":"kitchen","sessionId":"s"})");
  EXPECT_EQ(client_->Next(kFinished), R"({"id":null,"siteId":"kitchen","sessionId":null})");
  EXPECT_EQ(client_->Next(kError, kQuiet), std::nullopt);
}

TEST_F(BridgeTest, MalformedSaysAreRecordedAndRefusedAndNeverSpoken) {
  StartBroker();
  auto bridge = StartListening();
  struct Case {
    std::string payload, reason, id;  // id: as the refusal writes it
  };
  // The id is written as it stands in the JSON answer: with its quotes, or a bare null when the
  // message gave no usable one, as with text that is not JSON or an id that is a number. The text
  // of 1024 bytes is one over the limit of 1023.
  const Case cases[] = {
      {"Dinner is ready", "not JSON", "null"},
      {R"({"id":"1"})", "no text", R"("1")"},
      {R"({"text":7,"id":"2","siteId":"kitchen"})", "text is not a string", R"("2")"},
      {R"({"text":")" + std::string(1024, 'x') + R"(","id":"3"})", "text is over 1023 bytes",
       R"("3")"},
      {R"({"text":"hi","siteId":["kitchen"],"id":"4"})", "siteId is not a string", R"("4")"},
      {R"({"text":"hi","id":5})", "id is not a string", "null"},
  };
  for (const auto& c : cases) Publish(c.payload);
  // Sent after the six malformed messages, so had one of them been spoken, its text would come
  // before "fine" in the list below.
  Publish(R"({"text":"fine"})");
  ASSERT_TRUE(say_.WaitFor(1));
  for (const auto& c : cases) {
    // The refusals are read in the order of publishing, one for each case, so a missing or extra
    // answer shifts the rest and fails the comparison.
    EXPECT_EQ(client_->Next(kError),
              R"({"error":")" + c.reason + R"(","siteId":"kitchen","id":)" + c.id + "}");
    EXPECT_EQ(logs_.Count("error", "mqtt: refused a message on " + kSay + ": " + c.reason), 1)
        << c.reason;
  }
  EXPECT_EQ(say_.Texts(), std::vector<std::string>{"fine"});
  EXPECT_EQ(client_->Next(kFinished), R"({"id":null,"siteId":"kitchen","sessionId":null})");
}

TEST_F(BridgeTest, ARetainedSayIsStaleAndNotSpoken) {
  StartBroker();
  // The last argument makes the message retained: the broker keeps it and hands it to the bridge
  // as soon as that subscribes. It must be published before the bridge starts, or it would arrive
  // as a live say.
  ASSERT_TRUE(client_->Publish(kSay, R"({"text":"left over"})", kDefaultWait, true));
  auto bridge = StartListening();
  // Published once the bridge listens, so a stale text that was spoken would be ahead of it in
  // Texts.
  Publish(R"({"text":"live"})");
  ASSERT_TRUE(say_.WaitFor(1));
  EXPECT_EQ(say_.Texts(), std::vector<std::string>{"live"});
  EXPECT_EQ(logs_.Count("warning", "mqtt: ignored a retained message on " + kSay), 1);
}

TEST_F(BridgeTest, ClearingARetainedSayIsIgnoredWithoutARecord) {
  StartBroker();
  auto bridge = StartListening();
  ASSERT_TRUE(client_->Publish(kSay, R"({"text":"kept"})", kDefaultWait, true));
  ASSERT_TRUE(say_.WaitFor(1));  // to those already listening it is a live say
  // An empty retained message makes the broker drop the one it kept, but those already subscribed
  // still receive it. It is no valid JSON, so the bridge has to tell it from a malformed say and
  // pass over it without an answer.
  ASSERT_TRUE(client_->Publish(kSay, "", kDefaultWait, true));
  Publish(R"({"text":"after"})");
  ASSERT_TRUE(say_.WaitFor(2));
  EXPECT_EQ(say_.Texts(), (std::vector<std::string>{"kept", "after"}));
  EXPECT_EQ(client_->Next(kFinished), R"({"id":null,"siteId":"kitchen","sessionId":null})");
  EXPECT_EQ(client_->Next(kFinished), R"({"id":null,"siteId":"kitchen","sessionId":null})");
  EXPECT_EQ(client_->Next(kError, kQuiet), std::nullopt);
  // Counting by the bare prefix "mqtt:" catches a refusal as well as a warning about a retained
  // message, whatever their reasons.
  EXPECT_EQ(logs_.Count("error", "mqtt:"), 0) << logs_.Text();
  EXPECT_EQ(logs_.Count("warning", "mqtt:"), 0) << logs_.Text();
}

TEST_F(BridgeTest, ReconnectsAfterTheBrokerCameBackRecordingTheOutageOnce) {
  StartBroker();
  auto bridge = StartListening();
  const std::string url = broker_->Url();
  ASSERT_TRUE(broker_->Stop());
  ASSERT_TRUE(logs_.WaitFor("error", "mqtt: lost the connection to " + url + ": "));
  // The attempts after 1 s and 2 s more fail silently: the loss was the outage's record.
  std::this_thread::sleep_for(milliseconds(3500));
  ASSERT_TRUE(broker_->Restart());
  // Two, since the record of the first connection is still in the capture. The tries fall about 1
  // s, 3 s and 7 s after the loss; the sleep of 3.5 s ends after the second, so the third should
  // find the broker back, well within the 15 s allowed.
  ASSERT_TRUE(logs_.WaitFor("info", "mqtt: connected to " + url + "\"", 2, milliseconds(15000)))
      << logs_.Text();
  // A new client, because the fixture's own lost its connection when the broker stopped.
  auto client = TestClient::Connect(*broker_);
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE(client->Subscribe(kFinished));
  ASSERT_TRUE(client->Publish(kSay, R"({"text":"back again","id":"b"})"));
  ASSERT_TRUE(say_.WaitFor(1));
  EXPECT_EQ(say_.Texts(), std::vector<std::string>{"back again"});
  EXPECT_EQ(client->Next(kFinished), R"({"id":"b","siteId":"kitchen","sessionId":null})");
  EXPECT_EQ(logs_.Count("error", "mqtt: lost the connection"), 1) << logs_.Text();
  EXPECT_EQ(logs_.Count("error", "mqtt: cannot connect"), 0) << logs_.Text();

  // The connection reset the waits: after a second loss the first retry comes 1 s later again,
  // long before the 8 s the doubling of the first outage had reached.
  ASSERT_TRUE(broker_->Stop());
  ASSERT_TRUE(logs_.WaitFor("error", "mqtt: lost the connection to " + url + ": ", 2));
  ASSERT_TRUE(broker_->Restart());
  EXPECT_TRUE(logs_.WaitFor("info", "mqtt: connected to " + url + "\"", 3, milliseconds(5000)))
      << logs_.Text();
}

TEST_F(BridgeTest, AnAnswerDueWhileTheBrokerIsAwayIsQueuedAndSentOnTheNextConnection) {
  StartBroker({.persistence = true});
  // A listener whose session, subscription and queued messages the broker keeps over its restart.
  auto listener = TestClient::Connect(*broker_, kDefaultWait, "listener");
  ASSERT_TRUE(listener) << listener.error();
  ASSERT_TRUE(listener->Subscribe(kFinished));
  auto bridge = StartListening();
  const std::string url = broker_->Url();
  // The hold keeps the answer from falling due until the outage has begun. The order is what makes
  // the test: say started, broker stopped, loss recorded, and only then the say released. Released
  // earlier, the answer could still go out over the old connection.
  say_.Hold(true);
  const FakeSay::Release release{&say_};
  Publish(R"({"text":"through the outage","id":"o"})");
  ASSERT_TRUE(say_.WaitFor(1));
  ASSERT_TRUE(broker_->Stop());
  ASSERT_TRUE(logs_.WaitFor("error", "mqtt: lost the connection to " + url + ": "));
  say_.Hold(false);
  ASSERT_TRUE(logs_.WaitFor("warning", "mqtt: queued a message on " + kFinished +
                                           " for the next connection to " + url + "\""))
      << logs_.Text();
  ASSERT_TRUE(broker_->Restart());
  // The long bound leaves room for the bridge's growing waits between its attempts and for the
  // listener's own return to the broker.
  EXPECT_EQ(listener->Next(kFinished, kLongWait),
            R"({"id":"o","siteId":"kitchen","sessionId":null})");
  EXPECT_EQ(logs_.Count("error", "mqtt: cannot publish"), 0) << logs_.Text();
  EXPECT_EQ(logs_.Count("warning", "mqtt: queued"), 1) << logs_.Text();
}

// The broker may send this board nothing over 64 KiB: an MQTT 5 broker drops a larger say for
// it, and from a broker of 3.1.1 it is refused before it is parsed.
TEST_F(BridgeTest, AnMqtt5BrokerNeverSendsASayOverTheMaximumPacketSize) {
  StartBroker();
  auto bridge = StartListening();
  // 1 << 20 is 1048576 bytes, sixteen times the limit. The other say stays at 60000 because the
  // limit of MQTT 5 is on the whole packet, topic and headers included, so a payload of exactly
  // 65536 bytes would be too much here.
  Publish(SayOfSize("too big", "big", 1 << 20));
  Publish(SayOfSize("near the limit", "near", 60000));
  ASSERT_TRUE(say_.WaitFor(1));
  EXPECT_EQ(client_->Next(kFinished), R"({"id":"near","siteId":"kitchen","sessionId":null})");
  EXPECT_EQ(say_.Texts(), std::vector<std::string>{"near the limit"});
  // The broker drops the large say without the bridge learning of it, so there is neither a
  // refusal nor an error record. On 3.1.1, in the next test, there are both.
  EXPECT_EQ(client_->Next(kError, kQuiet), std::nullopt);
  EXPECT_EQ(logs_.Count("error", ""), 0) << logs_.Text();
}

TEST_F(BridgeTest, ABrokerOfMqtt311IsSpokenToInItAndASayOver64KiBIsRefusedUnread) {
  StartBroker({.mqtt311_only = true});
  auto bridge = StartListening();
  // The test's client, then the bridge: refused in MQTT 5, at once again in 3.1.1.
  EXPECT_EQ(broker_->ConnectVersions(), (std::vector<int>{4, 5, 4}));
  // The id is null although each say carries one: the size is checked before the JSON is parsed,
  // so the id is not known at that point.
  const std::string refusal =
      R"({"error":"message is over 65536 bytes","siteId":"kitchen","id":null})";
  struct Case {
    std::size_t size;
    bool refused;
  };
  // The limit is on the payload and includes its bound: 65536 bytes are spoken, 65537 are refused.
  const Case cases[] = {{65536, false}, {65537, true}, {1 << 20, true}};
  for (const auto& c : cases) {
    Publish(SayOfSize("size " + std::to_string(c.size), std::to_string(c.size), c.size));
  }
  Publish(R"({"text":"after","id":"a"})");
  ASSERT_TRUE(say_.WaitFor(2));
  EXPECT_EQ(say_.Texts(), (std::vector<std::string>{"size 65536", "after"}));
  EXPECT_EQ(client_->Next(kFinished), R"({"id":"65536","siteId":"kitchen","sessionId":null})");
  EXPECT_EQ(client_->Next(kFinished), R"({"id":"a","siteId":"kitchen","sessionId":null})");
  for (const auto& c : cases) {
    if (c.refused) {
      EXPECT_EQ(client_->Next(kError), refusal) << c.size;
    }
  }
  EXPECT_EQ(client_->Next(kError, kQuiet), std::nullopt);
  EXPECT_EQ(logs_.Count("error",
                        "mqtt: refused a message on " + kSay + ": message is over 65536 bytes\""),
            2)
      << logs_.Text();
  EXPECT_EQ(logs_.Count("error", "mqtt: cannot"), 0) << logs_.Text();
  // Still the three from the start: the oversized says did not cost the bridge its connection.
  EXPECT_EQ(broker_->ConnectVersions().size(), 3u);
}

TEST(Backoff, DoublesFromOneSecondUpToAMinuteAndStartsOverWhenReset) {
  Backoff backoff;
  // 32 s would double to 64 s, so the cap makes it 60 s, and it stays there however often Next is
  // called.
  for (const int s : {1, 2, 4, 8, 16, 32, 60, 60}) {
    EXPECT_EQ(backoff.Next(), std::chrono::seconds(s));
  }
  backoff.Reset();
  EXPECT_EQ(backoff.Next(), std::chrono::seconds(1));
  EXPECT_EQ(backoff.Next(), std::chrono::seconds(2));
}

TEST_F(BridgeTest, TlsWithAPasswordAndTheBrokersCa) {
  StartBroker({.tls = true, .username = "board", .password = "pa55-w0rd"});
  BrokerSettings settings = Settings();
  settings.username = "board";
  settings.password = "pa55-w0rd";
  settings.ca_file = broker_->CaFile();
  // Started without the listening helper, which would use the plain settings and so lack the user,
  // the password and the CA file.
  auto bridge = Start(settings);
  ASSERT_TRUE(logs_.WaitFor("info", "mqtt: connected to " + broker_->Url() + "\""))
      << logs_.Text();
  Publish(R"({"text":"over tls","id":"t"})");
  ASSERT_TRUE(say_.WaitFor(1));
  EXPECT_EQ(client_->Next(kFinished), R"({"id":"t","siteId":"kitchen","sessionId":null})");
  // The bridge is stopped before the search, so that the records of its shutdown are searched for
  // the password too.
  bridge.reset();
  EXPECT_EQ(logs_.Text().find("pa55-w0rd"), std::string::npos);
}

TEST_F(BridgeTest, NeverConnectsWithAWrongPasswordOrAnUnknownCa) {
  StartBroker({.tls = true, .username = "board", .password = "pa55-w0rd"});
  struct Case {
    const char* name;
    std::string password, ca_file, reason;
  };
  // Each case has one thing wrong: the first has the right CA file and a wrong password, the
  // second the right password but no CA file that would vouch for the broker.
  const Case cases[] = {
      {"wrong password", "guess", broker_->CaFile(), "Connection Refused: not authorised"},
      // The system's roots do not know the broker's CA: its certificate is not trusted.
      {"system roots", "pa55-w0rd", "", "a TLS error occurred ("},
  };
  for (const auto& c : cases) {
    BrokerSettings settings = Settings();
    settings.username = "board";
    settings.password = c.password;
    settings.ca_file = c.ca_file;
    // Both cases write to the same capture, so the count is taken relative to what was there: 0
    // before the first case, 1 before the second. Each may add one record, however many attempts
    // fail.
    const int before = logs_.Count("error", "mqtt: cannot connect");
    auto bridge = Start(settings);
    const std::string record = "mqtt: cannot connect to " + broker_->Url() + ": " + c.reason;
    // The reason is part of the record looked for, so a failure left over from the first case
    // cannot satisfy the wait of the second.
    ASSERT_TRUE(logs_.WaitFor("error", record, 1)) << c.name << "\n" << logs_.Text();
    Publish(R"({"text":"unheard"})");
    // Past the next attempt, 1 s later: it fails too, without a record.
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_EQ(say_.Texts().size(), 0u) << c.name;
    EXPECT_EQ(logs_.Count("error", "mqtt: cannot connect"), before + 1) << c.name;
    EXPECT_EQ(logs_.Count("info", "mqtt: connected"), 0) << c.name;
  }
  EXPECT_NE(logs_.Text().find("certificate verify failed"), std::string::npos) << logs_.Text();
  EXPECT_EQ(logs_.Text().find("pa55-w0rd"), std::string::npos);
  // "guess" is the wrong password of the first case: one the broker rejects must stay out of the
  // records just as the right one does.
  EXPECT_EQ(logs_.Text().find("guess"), std::string::npos);
}

TEST_F(BridgeTest, StoppingLetsTheSayInProgressFinishAndAnswer) {
  StartBroker();
  auto bridge = StartListening();
  say_.Hold(true);
  const FakeSay::Release release{&say_};
  Publish(R"({"text":"long story","id":"l"})");
  ASSERT_TRUE(say_.WaitFor(1));
  // reset() blocks until the held say is done, so it runs on a thread of its own: on this one it
  // would keep the test from reaching the Hold(false) that ends the wait.
  std::thread stopper([&bridge] { bridge.reset(); });
  std::this_thread::sleep_for(milliseconds(100));  // let the stop begin while the say holds
  say_.Hold(false);
  // After the join the bridge is destroyed, so the answer read next must have been sent before its
  // destructor returned.
  stopper.join();
  EXPECT_EQ(client_->Next(kFinished), R"({"id":"l","siteId":"kitchen","sessionId":null})");
}

TEST_F(BridgeTest, TextsBeyondTheWaitingLimitAreRefused) {
  StartBroker();
  auto bridge = StartListening();
  say_.Hold(true);
  const FakeSay::Release release{&say_};
  Publish(R"({"text":"in progress"})");
  // The first say must have started before the flood, so that it counts as in progress and not as
  // waiting. The 10000 after it then fill the waiting places exactly, and the next one is refused.
  ASSERT_TRUE(say_.WaitFor(1));
  for (int i = 0; i < 10000; ++i) Publish(R"({"text":"waiting"})");
  Publish(R"({"text":"one too many","id":"x"})");
  // The refusal comes behind 10000 other messages on the same topic, hence the long bound.
  EXPECT_EQ(client_->Next(kError, kLongWait),
            R"({"error":"too many texts waiting","siteId":"kitchen","id":"x"})");
  EXPECT_EQ(logs_.Count("error", "mqtt: refused a message on " + kSay + ": too many texts waiting"),
            1);
}

// The service's queue as the bridge sees it: takes each say at once (or refuses it, when told
// to), keeps its done for the test to answer, and counts the stops and clears.
class FakeQueue {
 public:
  // The three functions point to this object, so it must outlive the bridge that holds them.
  SayQueue Queue() {
    return {
        .submit = [this](const SayMessage& say, SayDone done) -> std::expected<void, std::string> {
          const std::lock_guard lock(mu_);
          // On a refusal the done is dropped without being called and nothing is added to taken_.
          // The bridge learns of it from the returned error alone.
          if (refusal_) return std::unexpected(*refusal_);
          taken_.push_back(say);
          dones_.push_back(std::move(done));
          cv_.notify_all();
          return {};
        },
        .stop = [this] { Count(stops_); },
        .clear = [this] { Count(clears_); }};
  }
  void Refuse(std::optional<std::string> refusal) {
    const std::lock_guard lock(mu_);
    refusal_ = std::move(refusal);
  }
  std::vector<SayMessage> Taken() {
    const std::lock_guard lock(mu_);
    return taken_;
  }
  // Answers the n-th say taken (from 0), as the queue's speaking thread would.
  void Finish(std::size_t n, SayOutcome outcome) {
    SayDone done;
    {
      const std::lock_guard lock(mu_);
      done = std::move(dones_.at(n));
    }
    // Called after the lock is released: the callback runs the bridge's code, and if that came
    // back into this queue on the same thread while mu_ was held, it would deadlock.
    done(std::move(outcome));
  }
  // Waits (bounded) until n says were taken, or stops or clears counted.
  bool WaitFor(std::size_t n, milliseconds wait = kDefaultWait) {
    std::unique_lock lock(mu_);
    // Finishing a say does not remove it from taken_, so this counts all says taken since the
    // start, answered or not.
    return cv_.wait_for(lock, wait, [&] { return taken_.size() >= n; });
  }
  // Returns once both counts are at least as asked. To show there were no more than that, compare
  // StopsAndClears afterwards.
  bool WaitForStops(int stops, int clears, milliseconds wait = kDefaultWait) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return stops_ >= stops && clears_ >= clears; });
  }
  std::pair<int, int> StopsAndClears() {
    const std::lock_guard lock(mu_);
    return {stops_, clears_};
  }

 private:
  void Count(int& counter) {
    const std::lock_guard lock(mu_);
    ++counter;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SayMessage> taken_;
  // Runs parallel to taken_: both grow under one lock in submit, so the same index means the same
  // say.
  std::vector<SayDone> dones_;
  std::optional<std::string> refusal_;
  int stops_ = 0, clears_ = 0;
};

class QueueBridgeTest : public BridgeTest {
 protected:
  std::unique_ptr<Bridge> StartListening(BrokerSettings settings) {
    auto bridge = Bridge::Start(std::move(settings), queue_.Queue());
    EXPECT_TRUE(bridge) << bridge.error();
    // Returns before the wait below: without a bridge the connected record could not come, and the
    // test would only lose time.
    if (!bridge) return nullptr;
    EXPECT_TRUE(logs_.WaitFor("info", "mqtt: connected to " + broker_->Url() + "\""))
        << logs_.Text();
    return std::move(*bridge);
  }
  // Needed because the overload above hides the base class's StartListening(), which would in any
  // case start the bridge with say_ instead of the queue.
  std::unique_ptr<Bridge> StartListening() { return StartListening(Settings()); }
  FakeQueue queue_;
};

TEST_F(QueueBridgeTest, SaysJoinTheQueueAtOnceAndAreAnsweredAsTheyEnd) {
  StartBroker();
  auto bridge = StartListening();
  Publish(R"({"text":"first","id":"1","sessionId":"s"})");
  Publish(R"({"text":"bad","id":"b","priority":"urgent"})");
  Publish(R"({"text":"odd","id":"c","chime":"no"})");
  Publish(R"({"text":"fire","id":"2","priority":"alert","chime":false})");
  Publish(R"({"text":"later","siteId":"kitchen","id":"3","priority":"low"})");
  Publish(R"({"text":"for the hall","siteId":"hall","priority":"urgent"})");
  // Every say was taken while none had ended: none waits for the one before it.
  ASSERT_TRUE(queue_.WaitFor(3));
  // Whole messages are compared, so fields not named here must have their defaults. The site_id
  // stays unset when the say gave none: the bridge does not fill in its own.
  EXPECT_EQ(queue_.Taken(),
            (std::vector<SayMessage>{
                {.text = "first", .id = "1", .session_id = "s"},
                {.text = "fire", .id = "2", .priority = Priority::alert, .chime = false},
                {.text = "later", .site_id = "kitchen", .id = "3", .priority = Priority::low}}));
  for (const auto& [reason, id] : {std::pair{"priority must be alert, normal or low", "b"},
                                   {"chime must be true or false", "c"}}) {
    EXPECT_EQ(client_->Next(kError), R"({"error":")" + std::string(reason) +
                                         R"(","siteId":"kitchen","id":")" + id + R"("})");
    EXPECT_EQ(logs_.Count("error", "mqtt: refused a message on " + kSay + ": " + reason), 1);
  }
  // Being taken by the queue is not an end: no finished answer may go out before the test calls
  // Finish.
  EXPECT_EQ(client_->Next(kFinished, kQuiet), std::nullopt);
  // An alert interrupted the first say: the queue answers them in the order they end.
  queue_.Finish(1, {});
  EXPECT_EQ(client_->Next(kFinished), R"({"id":"2","siteId":"kitchen","sessionId":null})");
  queue_.Finish(0, std::unexpected("stopped"));
  EXPECT_EQ(client_->Next(kError), R"({"error":"stopped","siteId":"kitchen","id":"1"})");
  EXPECT_EQ(client_->Next(kFinished), R"({"id":"1","siteId":"kitchen","sessionId":"s"})");
  queue_.Finish(2, std::unexpected("cancelled"));
  EXPECT_EQ(client_->Next(kError), R"({"error":"cancelled","siteId":"kitchen","id":"3"})");
  EXPECT_EQ(client_->Next(kFinished), R"({"id":"3","siteId":"kitchen","sessionId":null})");
  EXPECT_EQ(client_->Next(kError, kQuiet), std::nullopt);
  // The two are the refusals from above. The outcomes "stopped" and "cancelled" are answered on
  // the error topic but leave no error record.
  EXPECT_EQ(logs_.Count("error", ""), 2) << logs_.Text();
}

TEST_F(QueueBridgeTest, ASayTheQueueRefusesIsRefusedOnTheErrorTopicOnly) {
  StartBroker();
  auto bridge = StartListening();
  queue_.Refuse("busy: another text is being spoken");
  Publish(R"({"text":"quiet","id":"q","priority":"low"})");
  EXPECT_EQ(client_->Next(kError),
            R"({"error":"busy: another text is being spoken","siteId":"kitchen","id":"q"})");
  EXPECT_EQ(logs_.Count("error", "mqtt: refused a message on " + kSay +
                                     ": busy: another text is being spoken"),
            1);
  queue_.Refuse(std::nullopt);
  Publish(R"({"text":"next"})");
  ASSERT_TRUE(queue_.WaitFor(1));
  queue_.Finish(0, {});
  // The first finished answer belongs to "next", with its null id. Had the refused say been
  // answered here too, one with the id "q" would have come before it.
  EXPECT_EQ(client_->Next(kFinished), R"({"id":null,"siteId":"kitchen","sessionId":null})");
  EXPECT_EQ(client_->Next(kFinished, kQuiet), std::nullopt);
}

TEST_F(QueueBridgeTest, TheStopAndClearTopicsOfThisSiteReachTheQueue) {
  StartBroker();
  // Published before the connection, perhaps long ago: stale.
  ASSERT_TRUE(client_->Publish("speakd/kitchen/stop", "old", kDefaultWait, true));
  auto bridge = StartListening();
  EXPECT_TRUE(logs_.WaitFor("warning", "mqtt: ignored a retained message on speakd/kitchen/stop:"))
      << logs_.Text();
  ASSERT_TRUE(client_->Publish("speakd/hall/stop", "{}"));
  ASSERT_TRUE(client_->Publish("speakd/hall/clear", "{}"));
  ASSERT_TRUE(client_->Publish("speakd/kitchen/stop", ""));  // any payload, even none
  ASSERT_TRUE(queue_.WaitForStops(1, 0));
  ASSERT_TRUE(client_->Publish("speakd/kitchen/clear", "not JSON"));
  // The topic alone names the site for a stop: the payload is not read, so one that speaks of the
  // hall still stops this site.
  ASSERT_TRUE(client_->Publish("speakd/kitchen/stop", R"({"siteId":"hall"})"));
  ASSERT_TRUE(queue_.WaitForStops(2, 1));
  Publish(R"({"text":"after"})");  // in order after them: the hall's had their chance by now
  ASSERT_TRUE(queue_.WaitFor(1));
  // Two stops and one clear: those sent to this site while the bridge listened. The retained stop
  // and the two for the hall are not among them.
  EXPECT_EQ(queue_.StopsAndClears(), std::pair(2, 1));
  EXPECT_EQ(client_->Next(kError, kQuiet), std::nullopt);
  EXPECT_EQ(logs_.Count("error", ""), 0) << logs_.Text();
  // Ends the open say, so that the bridge has no outcome left to wait for when it stops.
  queue_.Finish(0, {});
}

TEST_F(QueueBridgeTest, ASiteIdThatCannotBeInATopicStillHearsItsSays) {
  StartBroker();
  BrokerSettings settings = Settings();
  // "+" is a wildcard in MQTT subscriptions and may not stand in a topic name, so this site can
  // have no stop or clear topic of its own. Its says still work, since all sites share one topic
  // for them and the site is named in the payload.
  settings.site_id = "hall+1";
  auto bridge = StartListening(settings);
  // Not a topic one can publish on: whatever the broker makes of it, nothing reaches the queue.
  (void)client_->Publish("speakd/hall+1/stop", "");
  Publish(R"({"text":"heard","siteId":"hall+1"})");
  ASSERT_TRUE(queue_.WaitFor(1));
  EXPECT_EQ(queue_.StopsAndClears(), std::pair(0, 0));
  EXPECT_EQ(logs_.Count("error", ""), 0) << logs_.Text();
  queue_.Finish(0, {});
  EXPECT_EQ(client_->Next(kFinished), R"({"id":null,"siteId":"hall+1","sessionId":null})");
}

TEST_F(QueueBridgeTest, BeyondTheWaitingLimitASayIsRefusedUntilOneIsAnswered) {
  StartBroker();
  auto bridge = StartListening();
  for (int i = 0; i < 10001; ++i) Publish(R"({"text":"waiting"})");  // one spoken, 10000 wait
  Publish(R"({"text":"one too many","id":"x"})");
  EXPECT_EQ(client_->Next(kError, kLongWait),
            R"({"error":"too many texts waiting","siteId":"kitchen","id":"x"})");
  // The queue holds all 10001 although they are unanswered: with a queue the limit counts says not
  // yet answered, not says the bridge has still to hand over.
  ASSERT_TRUE(queue_.WaitFor(10001));
  queue_.Finish(0, {});
  // Waiting for the answer first makes sure that the place is free before the next say is
  // published; sent sooner, it could be refused as well.
  EXPECT_TRUE(client_->Next(kFinished, kLongWait));
  Publish(R"({"text":"has a place"})");
  // 10001 from the flood and this one: the finished say still counts, and the refused one was
  // never taken.
  ASSERT_TRUE(queue_.WaitFor(10002, kLongWait));
  EXPECT_EQ(queue_.Taken().back().text, "has a place");
  EXPECT_EQ(logs_.Count("error", "mqtt: refused a message on " + kSay + ": too many texts waiting"),
            1);
}

TEST_F(QueueBridgeTest, StoppingSendsTheOutcomesDueSoonAndDropsLaterOnes) {
  StartBroker();
  auto bridge = StartListening();
  Publish(R"({"text":"long story","id":"l"})");
  Publish(R"({"text":"never answered","id":"n"})");
  ASSERT_TRUE(queue_.WaitFor(2));
  std::thread stopper([&bridge] { bridge.reset(); });
  std::this_thread::sleep_for(milliseconds(100));  // let the stop begin while the say is due
  // The outcome comes after the stop has begun, and the bridge still sends it on both topics. The
  // second say gets none in time, so the stop has to end without it.
  queue_.Finish(0, std::unexpected("mplayer was stopped"));
  stopper.join();  // after its wait for the other, bounded
  EXPECT_EQ(client_->Next(kError),
            R"({"error":"mplayer was stopped","siteId":"kitchen","id":"l"})");
  EXPECT_EQ(client_->Next(kFinished), R"({"id":"l","siteId":"kitchen","sessionId":null})");
  // Calls a done that the bridge handed out before it was destroyed. A queue may well do this
  // late, so the callback has to stay callable after the bridge's end and then do nothing.
  queue_.Finish(1, {});  // the bridge is gone: answered nowhere
  EXPECT_EQ(client_->Next(kFinished, kQuiet), std::nullopt);
}

TEST(BridgeStart, RefusesACaFileItCannotRead) {
  // Start itself has to fail here. A broker that cannot be reached or that refuses the bridge is
  // different: there Start succeeds, and the failure shows as a record while the bridge keeps
  // trying.
  const auto bridge = Bridge::Start({.url = "mqtts://127.0.0.1:1", .ca_file = "/nonexistent/ca.pem"},
                                    [](const std::string&) -> std::expected<void, std::string> {
                                      return {};
                                    });
  ASSERT_FALSE(bridge);
  EXPECT_EQ(bridge.error(),
            "cannot use the CA file /nonexistent/ca.pem: invalid function arguments provided");
}

}  // namespace
}  // namespace speakd::hermes
