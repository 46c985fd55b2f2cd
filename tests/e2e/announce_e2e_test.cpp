// The announcement queue seen from HTTP on the built speakd, with the fake cloud and the stand-in
// player holding each playback until the test lets it end: arrival order, alerts, low texts,
// stop and clear, the status and health routes, callers that do not wait, and the checks of the
// queue's query parameters.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "speechsdk/protocol.h"
#include "support/fake_cloud.h"
#include "support/pattern.h"

namespace speakd::e2e {
namespace {

using testing::FakeCloud;
using testing::FullMatch;
using speechsdk::protocol::kSynthesisPath;

// Recognisable fake credentials of the real lengths (24 and 32 letters and digits).
constexpr std::string_view kApiKey = "QueueApiKeyFake012345678";
constexpr std::string_view kSecretKey = "QueueSecretKeyFake0123456789abcd";

// RFC 3339 in UTC with whole seconds, as the status shows its times.
constexpr std::string_view kTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";

class AnnounceTest : public ::testing::Test {
 protected:
  AnnounceTest() {
    for (const char* sub : {"bin", "player", "work"}) std::filesystem::create_directory(Dir(sub));
    std::filesystem::create_symlink(FAKE_PLAYER_BINARY, Dir("bin/mplayer"));
    // Every playback lasts until the test writes player/release (or stops it).
    WriteFile(Dir("player/control"), "limit 60\nawait release\n");
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "speakd's standard output:\n"
                << ReadFile(Dir("stdout")) << "speakd's standard error:\n"
                << ReadFile(Dir("stderr"));
    }
  }

  std::string Dir(std::string_view sub) const { return dir.Path() + "/" + std::string(sub); }

  void Start() {
    auto started = StartSpeakd(SpeakdOptions({SPEAKD_BINARY, SPEAKD_EMULATOR, dir.Path(), kApiKey,
                                              kSecretKey, cloud.BaseURL(), cloud.CAFile()}),
                               kStartWait);
    ASSERT_TRUE(started.has_value()) << started.error() << "\n" << ReadFile(Dir("stderr"));
    speakd.emplace(std::move(*started));
  }

  void Release() { WriteFile(Dir("player/release"), ""); }

  // A connection that has sent its request and not yet read the answer.
  HttpConnection Send(std::string_view request) {
    // A loopback connection that cannot be made ends the test (value() throws).
    HttpConnection c = HttpConnection::Connect(speakd->port).value();
    EXPECT_TRUE(c.Send(request));
    return c;
  }
  HttpConnection SendSpeak(std::string_view text, std::string_view query = "") {
    return Send(GetRequest(SpeakTarget(text, query)));
  }
  static std::string Post(std::string_view path) {
    return "POST " + std::string(path) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }
  // One whole request and its answer.
  HttpResponse Ask(std::string_view request) {
    HttpConnection c = Send(request);
    auto answer = c.Receive(kAnswerWait);
    EXPECT_TRUE(answer.has_value()) << request << ": " << answer.error();
    return answer.value_or(HttpResponse{});
  }
  static HttpResponse Answer(HttpConnection& c) {
    auto answer = c.Receive(kAnswerWait);
    EXPECT_TRUE(answer.has_value()) << answer.error();
    return answer.value_or(HttpResponse{});
  }
  std::string Status() {
    const HttpResponse r = Ask(GetRequest("/status"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    return r.body;
  }

  // Waits (bounded) until the status holds needle; the last status seen.
  std::string StatusWith(std::string_view needle) {
    std::string s;
    for (int i = 0; i < 2000; ++i) {
      s = Status();
      if (s.find(needle) != std::string::npos) break;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return s;
  }

  int Runs() const {
    int n = 0;
    while (n < 1000 && Exists(Dir("player/run-" + std::to_string(n + 1) + "/argv"))) ++n;
    return n;
  }
  bool WaitForRun(int n) const {
    for (int i = 0; i < 4000 && Runs() < n; ++i) std::this_thread::sleep_for(milliseconds(5));
    return Runs() >= n;
  }
  // Waits (bounded) until the status shows `waiting` texts waiting.
  bool WaitForWaiting(std::size_t waiting) {
    for (int i = 0; i < 2000; ++i) {
      const std::string s = Status();
      std::size_t n = 0;
      for (std::size_t at = s.find("\"source\":"); at != std::string::npos;
           at = s.find("\"source\":", at + 1)) {
        ++n;
      }
      const bool speaking = s.find("\"speaking\":null") == std::string::npos;
      if (n == waiting + (speaking ? 1 : 0)) return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  }

  std::vector<std::string> SpeakdRecords() const { return Records(ReadFile(Dir("stderr"))); }
  // The texts in the order their speaking began ("tts content: " records).
  std::vector<std::string> Begun() const {
    std::vector<std::string> texts;
    for (const std::string& r : SpeakdRecords()) {
      const std::string head = Info("tts content: ");
      const std::string prefix = head.substr(0, head.size() - 1);
      if (r.starts_with(prefix)) texts.push_back(r.substr(prefix.size(), r.size() - prefix.size() - 1));
    }
    return texts;
  }
  bool WaitForBegun(std::size_t n) const {
    for (int i = 0; i < 4000 && Begun().size() < n; ++i) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    return Begun().size() >= n;
  }
  bool HasRecord(const std::string& record) const {
    for (const std::string& r : SpeakdRecords()) {
      if (r == record) return true;
    }
    return false;
  }
  // Request-log lines of the answers of status to method path.
  int Logged(int status, std::string_view method, std::string_view path) const {
    int n = 0;
    for (const std::string& line : Lines(ReadFile(Dir("stdout")))) {
      n += line.find("| " + std::to_string(status) + " |") != std::string::npos &&
           line.find(std::string(method) + " ") != std::string::npos &&
           line.find("\"" + std::string(path) + "\"") != std::string::npos;
    }
    return n;
  }
  std::size_t Syntheses() const { return cloud.RequestsTo(std::string(kSynthesisPath)).size(); }

  FakeCloud cloud;
  const TempDir dir = TempDir::Make("speakd-announce-e2e").value();
  std::optional<Speakd> speakd;
};

std::vector<std::string> Numbered(std::string_view prefix, int n) {
  std::vector<std::string> texts;
  for (int i = 0; i < n; ++i) texts.push_back(std::string(prefix) + std::to_string(i));
  return texts;
}

TEST_F(AnnounceTest, CallersArrivingMillisecondsApartAreSpokenInTheirOrder) {
  Start();
  const std::vector<std::string> texts = Numbered("caller ", 30);
  // Each is sent once the one before it was taken (a few milliseconds later): the order they
  // arrive in is then known however busy the machine is.
  std::vector<HttpConnection> callers;
  for (const std::string& text : texts) {
    callers.push_back(SendSpeak(text));
    if (callers.size() == 1) {
      ASSERT_TRUE(WaitForRun(1));
    } else {
      ASSERT_TRUE(WaitForWaiting(callers.size() - 1));
    }
  }
  ASSERT_TRUE(WaitForWaiting(29));
  // The status shows them waiting in the order they came.
  std::string waiting = "\"waiting\":[";
  for (std::size_t i = 1; i < texts.size(); ++i) {
    waiting += std::string(i == 1 ? "" : ",") + R"({"text":")" + texts[i] +
               R"(","priority":"normal","source":"http"})";
  }
  const std::string held = Status();
  EXPECT_NE(held.find(waiting + "]"), std::string::npos) << held;
  Release();
  for (HttpConnection& c : callers) {
    const HttpResponse r = Answer(c);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
  }
  EXPECT_EQ(Begun(), texts);
  EXPECT_EQ(Runs(), 30);
  const std::string status = StatusWith("\"spoken\":30");
  EXPECT_TRUE(FullMatch(status, R"(\{"speaking":null,"waiting":\[\],"spoken":30,"failed":0,)"
                                R"("started":")" + std::string(kTime) + R"("\})"))
      << status;
}

TEST_F(AnnounceTest, AnAlertInterruptsANormalTextWhichIsThenSpokenAgainWhole) {
  Start();
  HttpConnection normal = SendSpeak("Dinner is ready");
  ASSERT_TRUE(WaitForRun(1));
  HttpConnection waiting = SendSpeak("Dessert later");
  ASSERT_TRUE(WaitForWaiting(1));
  HttpConnection alert = SendSpeak("Smoke in the kitchen", "priority=alert");
  // The normal text's player is stopped, and the alert's starts.
  ASSERT_TRUE(WaitForRun(2));
  EXPECT_FALSE(Exists(Dir("player/run-1/end"))) << "the interrupted player played to its end";
  const std::string during = Status();
  EXPECT_TRUE(FullMatch(
      during, R"(\{"speaking":\{"text":"Smoke in the kitchen","priority":"alert","source":"http",)"
              R"("since":")" + std::string(kTime) + R"("\},"waiting":\[)"
              R"(\{"text":"Dinner is ready","priority":"normal","source":"http"\},)"
              R"(\{"text":"Dessert later","priority":"normal","source":"http"\}\],)"
              R"("spoken":0,"failed":0,"started":")" + std::string(kTime) + R"("\})"))
      << during;
  Release();
  for (HttpConnection* c : {&alert, &normal, &waiting}) {
    const HttpResponse r = Answer(*c);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
  }
  EXPECT_EQ(Begun(), (std::vector<std::string>{"Dinner is ready", "Smoke in the kitchen",
                                               "Dinner is ready", "Dessert later"}));
  EXPECT_EQ(Runs(), 4);
  EXPECT_TRUE(Exists(Dir("player/run-3/end"))) << "the normal text was not played again whole";
}

TEST_F(AnnounceTest, ALowTextWhileBusyIsRefusedAtOnceWithoutTheCloud) {
  Start();
  HttpConnection playing = SendSpeak("first");
  ASSERT_TRUE(WaitForRun(1));
  const HttpResponse low = Ask(GetRequest("/?q=later&priority=low"));
  EXPECT_EQ(low.status, 409);
  EXPECT_EQ(low.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(low.body, "busy: another text is being spoken\n");
  EXPECT_EQ(Syntheses(), 1u);
  Release();
  EXPECT_EQ(Answer(playing).body, "ok");
  StatusWith(R"("speaking":null,"waiting":[])");
  // Idle again: a low text is spoken.
  const HttpResponse idle = Ask(GetRequest("/?q=now&priority=low"));
  EXPECT_EQ(idle.status, 200);
  EXPECT_EQ(idle.body, "ok");
  EXPECT_EQ(Begun(), (std::vector<std::string>{"first", "now"}));
  EXPECT_EQ(Runs(), 2);
}

TEST_F(AnnounceTest, StopEndsTheCurrentTextAndClearDropsTheWaitingOnes) {
  Start();
  EXPECT_EQ(Ask(Post("/stop")).body, R"({"stopped":0,"cancelled":0})") << "nothing to stop";
  HttpConnection a = SendSpeak("one");
  ASSERT_TRUE(WaitForRun(1));
  // Each taken before the next is sent, so that their order is known.
  HttpConnection b = SendSpeak("two");
  ASSERT_TRUE(WaitForWaiting(1));
  HttpConnection c = SendSpeak("three");
  ASSERT_TRUE(WaitForWaiting(2));
  HttpConnection d = SendSpeak("four");
  ASSERT_TRUE(WaitForWaiting(3));

  const HttpResponse stopped = Ask(Post("/stop"));
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.Header("Content-Type"), "application/json");
  EXPECT_EQ(stopped.body, R"({"stopped":1,"cancelled":0})");
  const HttpResponse first = Answer(a);
  EXPECT_EQ(first.status, 409);
  EXPECT_EQ(first.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(first.body, "stopped\n");
  // The waiting texts go on: the next one is spoken.
  ASSERT_TRUE(WaitForRun(2));
  ASSERT_TRUE(WaitForWaiting(2));

  const HttpResponse cleared = Ask(Post("/clear"));
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body, R"({"stopped":1,"cancelled":2})");
  EXPECT_EQ(Answer(b).body, "stopped\n");
  for (HttpConnection* dropped : {&c, &d}) {
    const HttpResponse r = Answer(*dropped);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, "cancelled\n");
  }
  EXPECT_EQ(Runs(), 2);
  EXPECT_EQ(Syntheses(), 2u);
  EXPECT_EQ(Begun(), (std::vector<std::string>{"one", "two"}));
  for (const char* record : {"tts stopped: one", "tts stopped: two", "tts cancelled: three",
                             "tts cancelled: four"}) {
    bool found = false;
    for (const std::string& r : SpeakdRecords()) found = found || r.find(record) != std::string::npos;
    EXPECT_TRUE(found) << record;
  }
  const std::string after = StatusWith("\"failed\":4");
  EXPECT_TRUE(FullMatch(after, R"(\{"speaking":null,"waiting":\[\],"spoken":0,"failed":4,)"
                               R"("started":")" + std::string(kTime) + R"("\})"))
      << after;
  EXPECT_EQ(Ask(Post("/clear")).body, R"({"stopped":0,"cancelled":0})");
  // Each of the queue's routes reaches the request log.
  for (int i = 0; i < 2000 && Logged(200, "POST", "/clear") < 2; ++i) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(Logged(200, "POST", "/stop"), 2);
  EXPECT_EQ(Logged(200, "POST", "/clear"), 2);
  EXPECT_GE(Logged(200, "GET", "/status"), 1);
}

TEST_F(AnnounceTest, CallersThatDoNotWaitAreAnsweredAtOnceAndSpokenInOrder) {
  Start();
  const std::vector<std::string> texts = Numbered("queued ", 20);
  // All are answered while the first playback is still held.
  for (const std::string& text : texts) {
    const HttpResponse r = Ask(GetRequest(SpeakTarget(text, "wait=0")));
    EXPECT_EQ(r.status, 202) << text;
    EXPECT_EQ(r.body, "queued");
    EXPECT_EQ(r.Header("Location"), "/status");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  }
  ASSERT_TRUE(WaitForRun(1));
  EXPECT_EQ(Runs(), 1) << "the first playback is held";
  ASSERT_TRUE(WaitForWaiting(19));
  Release();
  ASSERT_TRUE(WaitForBegun(20));
  const std::string status = StatusWith("\"spoken\":20");
  EXPECT_TRUE(FullMatch(status, R"(\{"speaking":null,"waiting":\[\],"spoken":20,"failed":0,)"
                                R"("started":")" + std::string(kTime) + R"("\})"))
      << status;
  EXPECT_EQ(Begun(), texts);
  EXPECT_EQ(Runs(), 20);
}

TEST_F(AnnounceTest, BadQueueParametersAreAnsweredAtOnceWhileAnotherTextPlays) {
  Start();
  HttpConnection playing = SendSpeak("first");
  ASSERT_TRUE(WaitForRun(1));
  const std::pair<std::string, std::string> cases[] = {
      {"priority=urgent", "priority must be alert, normal or low"},
      {"priority=Alert", "priority must be alert, normal or low"},
      {"priority=%20low", "priority must be alert, normal or low"},
      {"chime=2", "chime must be 0 or 1"},
      {"chime=false", "chime must be 0 or 1"},
      {"wait=no", "wait must be 0 or 1"},
      {"wait=00", "wait must be 0 or 1"},
      // The voice is checked first, then the queue's parameters in this order.
      {"spd=99&priority=x", "spd must be an integer from 0 to 15"},
      {"wait=2&chime=2&priority=x", "priority must be alert, normal or low"},
      {"wait=2&chime=2", "chime must be 0 or 1"},
  };
  std::vector<std::string> records = {Info("tts content: first")};
  for (const auto& [query, error] : cases) {
    const HttpResponse r = Ask(GetRequest("/?q=second&" + query));
    EXPECT_EQ(r.status, 400) << query;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.body, error + "\n") << query;
    records.push_back("level=error msg=\"bad request: " + error + "\"");
  }
  EXPECT_EQ(SpeakdRecords(), records);
  EXPECT_EQ(Syntheses(), 1u);
  // Empty values count as absent: a normal text, chimed, waited for.
  HttpConnection empty = SendSpeak("second", "priority=&chime=&wait=");
  Release();
  EXPECT_EQ(Answer(playing).body, "ok");
  EXPECT_EQ(Answer(empty).body, "ok");
  EXPECT_EQ(Begun(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(AnnounceTest, HealthAndTheOtherMethodsAndPaths) {
  Start();
  const HttpResponse health = Ask(GetRequest("/health"));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(health.body, "ok");
  // Only the four methods and paths are routes: everything else is the usual 404.
  for (const std::string& request :
       {GetRequest("/stop"), GetRequest("/clear"), Post("/status"), Post("/health"), Post("/"),
        GetRequest("/Status"), GetRequest("/status/x"), Post("/stopped")}) {
    const HttpResponse r = Ask(request);
    EXPECT_EQ(r.status, 404) << request;
    EXPECT_EQ(r.body, "404 page not found") << request;
  }
  EXPECT_EQ(Syntheses(), 0u);
  EXPECT_EQ(Runs(), 0);
  for (int i = 0; i < 2000 && Logged(404, "POST", "/stopped") < 1; ++i) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(Logged(200, "GET", "/health"), 1);
  EXPECT_EQ(Logged(404, "GET", "/stop"), 1);
  EXPECT_TRUE(SpeakdRecords().empty());
}

}  // namespace
}  // namespace speakd::e2e
