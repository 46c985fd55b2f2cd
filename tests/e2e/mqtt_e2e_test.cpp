// Texts from an MQTT broker, seen from outside: the built speakd with SPEAKD_MQTT_URL pointing at a
// private broker started by the test, the fake cloud and the stand-in player. A client of the
// test publishes on hermes/tts/say and listens for the answers on hermes/tts/sayFinished and
// hermes/error/tts.
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness.h"
#include "hermes/messages.h"
#include "speechsdk/protocol.h"
#include "support/broker.h"
#include "support/fake_cloud.h"
#include "util/percent.h"

namespace speakd::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using speechsdk::protocol::kSynthesisPath;
using testing::BrokerOptions;
using testing::FakeAnswer;
using testing::FakeCloud;
using testing::FakeRequest;
using testing::Form;
using testing::PrivateBroker;
using testing::TestClient;

constexpr std::string_view kApiKey = "MqttApiKeyFake0123456789";
constexpr std::string_view kSecretKey = "MqttSecretKeyFake0123456789abcdZ";
constexpr std::string_view kBrokerPassword = "BrokerPasswordFake0123456789";
const std::string kSay(hermes::kSayTopic), kFinished(hermes::kSayFinishedTopic),
    kError(hermes::kErrorTopic);

// A message received as JSON, or its text when it is not JSON, so that a comparison shows it.
json Parsed(const std::optional<std::string>& message) {
  if (!message) return "(nothing arrived)";
  return json::parse(*message, nullptr, false).is_discarded() ? json(*message)
                                                              : json::parse(*message);
}

// What one start of the stand-in player recorded (see fake_player.cpp).
struct PlayerRun {
  std::string content, earlier;
  std::vector<std::string> env;
  std::int64_t start = 0, end = 0;
};

class MqttE2eTest : public ::testing::Test {
 public:
  MqttE2eTest() {
    for (const char* sub : {"bin", "player", "work"}) fs::create_directory(dir / sub);
    fs::create_symlink(FAKE_PLAYER_BINARY, dir / "bin/mplayer");
    WriteFile(dir / "player/control", "");
    // Each MP3 carries its text, so that a player run tells which text it played.
    cloud.On(kSynthesisPath, [](const FakeRequest& r) {
      return FakeAnswer{.content_type = "audio/mp3", .body = "ID3 " + Form(r).at("tex")};
    });
  }

  void TearDown() override {
    if (speakd) speakd->process.Kill();
    // No credential reaches what speakd shows or hands on.
    const std::string out = ReadFile(dir / "stdout"), err = ReadFile(dir / "stderr");
    std::vector<std::string> shown = {out, err};
    for (int n = 1; n <= Runs(); ++n) {
      for (const std::string& entry : Run(n).env) shown.push_back(entry);
    }
    for (const std::string& text : shown) {
      for (const std::string_view secret : {kApiKey, kSecretKey, kBrokerPassword}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
      }
      EXPECT_FALSE(text.starts_with("SPEAKD_MQTT_PASSWORD=") ||
                   text.starts_with("SPEAKD_MQTT_USERNAME="))
          << text;
    }
    if (HasFailure()) {
      std::cerr << "speakd's standard output:\n" << out << "speakd's standard error:\n" << err;
    }
  }

  // Starts the broker of the test; false (with a failure) when it could not.
  bool StartBroker(BrokerOptions options = {}) {
    auto started = PrivateBroker::Start(std::move(options));
    EXPECT_TRUE(started.has_value()) << started.error();
    if (!started) return false;
    broker.emplace(std::move(*started));
    return true;
  }

  ProcessOptions Options() const {
    ProcessOptions o = SpeakdOptions({SPEAKD_BINARY, SPEAKD_EMULATOR, dir.Path(), kApiKey,
                                      kSecretKey, cloud.BaseURL(), cloud.CAFile()},
                                     {{"SPEAKD_SITE_ID", "kitchen"}});
    if (broker) o.env["SPEAKD_MQTT_URL"] = broker->Url();
    return o;
  }

  // Starts speakd and the test's client that listens for the answers, and waits until speakd has
  // subscribed: a say published before that would be lost (a clean session keeps nothing).
  void Start(const ProcessOptions& options) {
    auto started = StartSpeakd(options, kStartWait);
    ASSERT_TRUE(started.has_value()) << started.error() << "\n" << ReadFile(dir / "stderr");
    speakd.emplace(std::move(*started));
    ASSERT_NO_FATAL_FAILURE(Listen());
    ASSERT_TRUE(Subscribed()) << "speakd did not subscribe in time";
  }
  void Start() { Start(Options()); }

  // A client of the test subscribed to both answer topics.
  void Listen() {
    auto c = TestClient::Connect(*broker);
    ASSERT_TRUE(c.has_value()) << c.error();
    for (const std::string& topic : {kFinished, kError}) {
      auto subscribed = c->Subscribe(topic);
      ASSERT_TRUE(subscribed.has_value()) << subscribed.error();
    }
    client.emplace(std::move(*c));
  }

  // Waits (bounded) until speakd has subscribed for the n-th time: it records a connection once
  // the says can arrive on it.
  bool Subscribed(std::size_t n = 1) const {
    const auto connections = [this] {
      std::size_t count = 0;
      for (const std::string& r : Records(ReadFile(dir / "stderr"))) {
        count += r.starts_with(Info("mqtt: connected to " + broker->Url()));
      }
      return count;
    };
    for (int i = 0; i < 20000 && connections() < n; ++i) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    return connections() >= n;
  }

  void Publish(const json& payload) { Publish(payload.dump()); }
  void Publish(const std::string& payload) {
    auto published = client->Publish(kSay, payload);
    ASSERT_TRUE(published.has_value()) << published.error();
  }
  json Next(const std::string& topic, milliseconds wait = kAnswerWait) {
    return Parsed(client->Next(topic, wait));
  }

  // The answer to GET /?q=text: "200 ok", "500 <error>", or why there was none.
  std::string Speak(std::string_view text) const {
    auto c = HttpConnection::Connect(speakd->port);
    if (!c) return c.error();
    auto r = c->Get("/?q=" + util::PercentEncode(text), kAnswerWait);
    if (!r) return r.error();
    return std::to_string(r->status) + " " + r->body;
  }

  int Runs() const {
    int n = 0;
    while (n < 1000 && Exists(dir / ("player/run-" + std::to_string(n + 1) + "/argv"))) ++n;
    return n;
  }
  PlayerRun Run(int n) const {
    const std::string r = dir / ("player/run-" + std::to_string(n) + "/");
    const auto number = [](const std::string& s) { return s.empty() ? 0 : std::stoll(s); };
    return PlayerRun{.content = ReadFile(r + "content"),
                     .earlier = ReadFile(r + "earlier"),
                     .env = Lines(ReadFile(r + "env")),
                     .start = number(ReadFile(r + "start")),
                     .end = number(ReadFile(r + "end"))};
  }
  std::vector<std::string> Played() const {
    std::vector<std::string> played;
    for (int n = 1; n <= Runs(); ++n) played.push_back(Run(n).content);
    return played;
  }
  // Waits (bounded) until run n has recorded its start.
  bool WaitForRun(int n) const {
    for (int i = 0; i < 6000 && Runs() < n; ++i) std::this_thread::sleep_for(milliseconds(5));
    return Runs() >= n;
  }
  // Waits (bounded) until standard error holds text.
  bool WaitForLog(std::string_view text) const {
    for (int i = 0; i < 20000; ++i) {
      if (ReadFile(dir / "stderr").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  }
  // speakd's records but those of the broker connection.
  std::vector<std::string> SpeakRecords() const {
    std::vector<std::string> records;
    for (const std::string& r : Records(ReadFile(dir / "stderr"))) {
      if (r.find(" msg=\"mqtt: ") == std::string::npos) records.push_back(r);
    }
    return records;
  }

  const TempDir dir = TempDir::Make("speakd-mqtt-e2e").value();
  FakeCloud cloud;
  std::optional<PrivateBroker> broker;
  std::optional<Speakd> speakd;
  std::optional<TestClient> client;
};

TEST_F(MqttE2eTest, ASayIsSpokenAndAnsweredWithItsIds) {
  ASSERT_TRUE(StartBroker());
  auto options = Options();
  options.env["SPEAKD_VOLUME"] = "9";
  options.env["SPEAKD_SPEED"] = "7";
  Start(options);

  // lang and volume are accepted and change nothing; other keys are ignored.
  Publish(json{{"text", "Dinner is ready"},
               {"siteId", "kitchen"},
               {"id", "say-1"},
               {"sessionId", "session-1"},
               {"lang", "en"},
               {"volume", 0.2},
               {"customData", "whatever"}});
  EXPECT_EQ(Next(kFinished), (json{{"id", "say-1"}, {"siteId", "kitchen"}, {"sessionId", "session-1"}}));
  EXPECT_EQ(Played(), std::vector<std::string>{"ID3 Dinner is ready"});

  // A say without siteId is for every board.
  Publish(json{{"text", "Everyone"}, {"id", "say-2"}});
  EXPECT_EQ(Next(kFinished), (json{{"id", "say-2"}, {"siteId", "kitchen"}, {"sessionId", nullptr}}));
  EXPECT_EQ(Played(), (std::vector<std::string>{"ID3 Dinner is ready", "ID3 Everyone"}));

  // The service's voice, whatever the message asked for.
  const auto syntheses = cloud.RequestsTo(kSynthesisPath);
  ASSERT_EQ(syntheses.size(), 2u);
  for (const auto& s : syntheses) {
    const auto form = Form(s);
    EXPECT_EQ(form.at("per") + " " + form.at("spd") + " " + form.at("vol"), "0 7 9");
  }
  EXPECT_EQ(SpeakRecords(), (std::vector<std::string>{Info("tts content: Dinner is ready"),
                                                      Info("tts content: Everyone")}));
  EXPECT_EQ(client->Next(kError, milliseconds(0)), std::nullopt);
}

TEST_F(MqttE2eTest, AnotherSitesSayIsIgnored) {
  ASSERT_TRUE(StartBroker());
  Start();
  Publish(json{{"text", "Garage door open"}, {"siteId", "garage"}, {"id", "elsewhere"}});
  Publish(json{{"text", "Kettle on"}, {"siteId", "kitchen"}, {"id", "here"}});
  // Says are taken in order: once the second is answered, the first was passed over.
  EXPECT_EQ(Next(kFinished)["id"], "here");
  EXPECT_EQ(Played(), std::vector<std::string>{"ID3 Kettle on"});
  EXPECT_EQ(cloud.RequestsTo(kSynthesisPath).size(), 1u);
  EXPECT_EQ(client->Next(kError, milliseconds(0)), std::nullopt);
  EXPECT_EQ(SpeakRecords(), std::vector<std::string>{Info("tts content: Kettle on")});
}

TEST_F(MqttE2eTest, SaysAndAnHttpTextAreSpokenOneAfterTheOther) {
  ASSERT_TRUE(StartBroker());
  WriteFile(dir / "player/control", "limit 60\nsleep 200\n");
  Start();
  Publish(json{{"text", "first say"}, {"id", "1"}});
  ASSERT_TRUE(WaitForRun(1));
  // While the first plays, an HTTP text and a second say wait for it.
  std::string answer;
  std::thread caller([&] { answer = Speak("by http"); });
  Publish(json{{"text", "second say"}, {"id", "2"}});
  caller.join();
  EXPECT_EQ(answer, "200 ok");
  EXPECT_EQ(Next(kFinished)["id"], "1");
  EXPECT_EQ(Next(kFinished)["id"], "2");

  ASSERT_EQ(Runs(), 3);
  const auto played = Played();
  EXPECT_EQ(played[0], "ID3 first say");
  EXPECT_EQ(std::multiset<std::string>(played.begin() + 1, played.end()),
            (std::multiset<std::string>{"ID3 by http", "ID3 second say"}));
  // Each player started after the one before it had ended and its file was removed.
  for (int n = 2; n <= 3; ++n) {
    EXPECT_GE(Run(n).start, Run(n - 1).end) << n;
    EXPECT_NE(Run(n - 1).end, 0) << n;
    std::string earlier;
    for (int m = 1; m < n; ++m) earlier += std::to_string(m) + " absent\n";
    EXPECT_EQ(Run(n).earlier, earlier) << n;
  }
}

TEST_F(MqttE2eTest, AFailureIsPublishedWithTheErrorAnHttpCallerGets) {
  ASSERT_TRUE(StartBroker());
  cloud.On(kSynthesisPath, [](const FakeRequest&) {
    return FakeAnswer{.content_type = "application/json",
                      .body = R"({"err_no":500,"err_msg":"not supported"})"};
  });
  Start();
  const std::string http = Speak("hello");
  ASSERT_TRUE(http.starts_with("500 ") && http.ends_with("\n")) << http;
  const std::string error = http.substr(4, http.size() - 5);
  // The record quotes the error, its own quotation marks escaped.
  std::string quoted_error;
  for (const char c : error) {
    if (c == '"') quoted_error += '\\';
    quoted_error += c;
  }

  Publish(json{{"text", "hello"}, {"siteId", "kitchen"}, {"id", "7"}, {"sessionId", "s"}});
  EXPECT_EQ(Next(kError), (json{{"error", error}, {"siteId", "kitchen"}, {"id", "7"}}));
  EXPECT_EQ(Next(kFinished), (json{{"id", "7"}, {"siteId", "kitchen"}, {"sessionId", "s"}}));
  // The same records as the HTTP request's.
  const std::vector<std::string> one = {
      Info("tts content: hello"),
      "level=error msg=\"sdk::TextToSpeech error: " +
          quoted_error + " content: hello\""};
  std::vector<std::string> both = one;
  both.insert(both.end(), one.begin(), one.end());
  EXPECT_EQ(SpeakRecords(), both);
  EXPECT_EQ(Runs(), 0);
}

TEST_F(MqttE2eTest, AMalformedSayIsRefusedWithoutTheCloud) {
  ASSERT_TRUE(StartBroker());
  Start();
  const struct {
    const char* name;
    std::string payload;
    json id;  // the refusal's id: the message's where it could be read
  } cases[] = {
      {"not JSON", "Dinner is ready", nullptr},
      {"not an object", R"(["Dinner is ready"])", nullptr},
      {"no text", R"({"siteId":"kitchen","id":"a"})", "a"},
      {"text not a string", R"({"text":42,"id":"b"})", "b"},
      {"text too long",
       json{{"text", std::string(speechsdk::protocol::kMaxTextBytes, 'a')}}.dump(), nullptr},
  };
  std::vector<std::string> records;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Publish(c.payload);
    const json refusal = Next(kError);
    ASSERT_TRUE(refusal.is_object()) << refusal;
    EXPECT_EQ(refusal["siteId"], "kitchen");
    EXPECT_EQ(refusal["id"], c.id);
    ASSERT_TRUE(refusal["error"].is_string()) << refusal;
    const std::string reason = refusal["error"];
    EXPECT_FALSE(reason.empty());
    // Logged at level error with the reason the answer gives.
    records.push_back("level=error msg=\"mqtt: refused a message on " + kSay + ": " + reason +
                      "\"");
  }
  EXPECT_EQ(SpeakRecords(), std::vector<std::string>{});
  std::vector<std::string> refused;
  for (const std::string& r : Records(ReadFile(dir / "stderr"))) {
    if (r.starts_with("level=error ")) refused.push_back(r);
  }
  EXPECT_EQ(refused, records);
  EXPECT_EQ(cloud.Connections(), 0u);
  EXPECT_EQ(Runs(), 0);
  EXPECT_EQ(client->Next(kFinished, milliseconds(0)), std::nullopt);

  // And the next good say is spoken.
  Publish(json{{"text", "still here"}, {"id", "after"}});
  EXPECT_EQ(Next(kFinished)["id"], "after");
  EXPECT_EQ(Played(), std::vector<std::string>{"ID3 still here"});
}

TEST_F(MqttE2eTest, ABrokerThatGoesAwayIsFoundAgainWhileHttpGoesOn) {
  ASSERT_TRUE(StartBroker());
  Start();
  Publish(json{{"text", "before"}, {"id", "1"}});
  EXPECT_EQ(Next(kFinished)["id"], "1");

  client.reset();
  ASSERT_TRUE(broker->Stop().has_value());
  const std::string lost = "level=error msg=\"mqtt: lost the connection to " + broker->Url() + ": ";
  ASSERT_TRUE(WaitForLog(lost)) << "the loss was not logged";
  EXPECT_EQ(Speak("by http meanwhile"), "200 ok");
  // Long enough for attempts to fail (after 1 s and 2 s more): none of them is logged again.
  std::this_thread::sleep_for(milliseconds(3500));

  ASSERT_TRUE(broker->Restart().has_value());
  ASSERT_TRUE(Subscribed(2)) << "speakd did not come back";
  ASSERT_NO_FATAL_FAILURE(Listen());
  Publish(json{{"text", "after"}, {"id", "2"}});
  EXPECT_EQ(Next(kFinished)["id"], "2");
  EXPECT_EQ(Played(), (std::vector<std::string>{"ID3 before", "ID3 by http meanwhile", "ID3 after"}));
  // The loss and the return once each; the failed attempts between them are not recorded.
  std::vector<std::string> connection;
  for (const std::string& r : Records(ReadFile(dir / "stderr"))) {
    if (r.find(" msg=\"mqtt: ") != std::string::npos) connection.push_back(r);
  }
  const std::string connected = Info("mqtt: connected to " + broker->Url());
  ASSERT_EQ(connection.size(), 3u) << ::testing::PrintToString(connection);
  EXPECT_EQ(connection[0], connected);
  EXPECT_TRUE(connection[1].starts_with(lost)) << connection[1];
  EXPECT_EQ(connection[2], connected);
}

// TLS checked against the broker's CA, a login, and the credentials nowhere but where they go.
struct LoginRow {
  const char* name;
  bool from_files;  // the login in CREDENTIALS_DIRECTORY, other values in the variables
  friend void PrintTo(const LoginRow& row, std::ostream* os) { *os << row.name; }
};

class MqttLoginTest : public MqttE2eTest, public ::testing::WithParamInterface<LoginRow> {};

TEST_P(MqttLoginTest, OverTlsWithALogin) {
  ASSERT_TRUE(StartBroker(
      {.tls = true, .username = "kitchen-board", .password = std::string(kBrokerPassword)}));
  auto options = Options();
  options.env["SPEAKD_MQTT_CA_FILE"] = broker->CaFile();
  options.env["E2E_MARKER"] = "inherited";
  if (GetParam().from_files) {
    fs::create_directory(dir / "credentials");
    WriteFile(dir / "credentials/mqtt_username", "kitchen-board\n");
    WriteFile(dir / "credentials/mqtt_password", std::string(kBrokerPassword) + "\n");
    options.env["CREDENTIALS_DIRECTORY"] = dir / "credentials";
    options.env["SPEAKD_MQTT_USERNAME"] = "not-this-user";
    options.env["SPEAKD_MQTT_PASSWORD"] = "NotThisPassword0123";
  } else {
    options.env["SPEAKD_MQTT_USERNAME"] = "kitchen-board";
    options.env["SPEAKD_MQTT_PASSWORD"] = std::string(kBrokerPassword);
  }
  ASSERT_TRUE(options.env["SPEAKD_MQTT_URL"].starts_with("mqtts://"));
  Start(options);

  Publish(json{{"text", "over tls"}, {"id", "t"}});
  EXPECT_EQ(Next(kFinished)["id"], "t");
  ASSERT_EQ(Played(), std::vector<std::string>{"ID3 over tls"});

  // The environment block /proc/PID/environ shows holds no login (the player's environment and
  // the logs are looked at for every test).
  if (std::string_view(SPEAKD_EMULATOR).empty()) {
    const std::string block = ReadFile("/proc/" + std::to_string(speakd->process.Pid()) + "/environ");
    ASSERT_NE(block.find("E2E_MARKER=inherited"), std::string::npos) << "unreadable";
    for (const char* name : {"SPEAKD_MQTT_USERNAME", "SPEAKD_MQTT_PASSWORD"}) {
      EXPECT_EQ(block.find(options.env[name]), std::string::npos) << name;
    }
    EXPECT_EQ(block.find(kBrokerPassword), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, MqttLoginTest,
                         ::testing::Values(LoginRow{"FromTheEnvironment", false},
                                           LoginRow{"FromCredentialFiles", true}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(MqttE2eTest, WithoutABrokerUrlNothingChanges) {
  auto options = Options();
  ASSERT_FALSE(options.env.contains("SPEAKD_MQTT_URL"));
  // The broker's other settings are not used, so not checked either.
  options.env["SPEAKD_MQTT_PASSWORD"] = std::string(kBrokerPassword);
  options.env["SPEAKD_MQTT_CA_FILE"] = dir / "missing.pem";
  options.env["SPEAKD_SITE_ID"] = "";
  auto started = StartSpeakd(options, kStartWait);
  ASSERT_TRUE(started.has_value()) << started.error() << "\n" << ReadFile(dir / "stderr");
  speakd.emplace(std::move(*started));
  EXPECT_EQ(Speak("hello"), "200 ok");
  EXPECT_EQ(Records(ReadFile(dir / "stderr")), std::vector<std::string>{Info("tts content: hello")});
  EXPECT_EQ(ReadFile(dir / "stdout").find("mqtt"), std::string::npos);
}

TEST_F(MqttE2eTest, ABadBrokerSettingStopsTheStart) {
  const std::string password = std::string(kBrokerPassword);
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::string record;  // the start of the fatal record's message
  } cases[] = {
      {"not an mqtt URL", {{"SPEAKD_MQTT_URL", "http://127.0.0.1:1883"}}, "bad setting: SPEAKD_MQTT_URL: "},
      {"a login in the URL",
       {{"SPEAKD_MQTT_URL", "mqtt://board:" + password + "@127.0.0.1"}},
       "bad setting: SPEAKD_MQTT_URL: "},
      {"a password alone",
       {{"SPEAKD_MQTT_URL", "mqtt://127.0.0.1"}, {"SPEAKD_MQTT_PASSWORD", password}},
       "bad setting: SPEAKD_MQTT_PASSWORD: set without SPEAKD_MQTT_USERNAME"},
      {"an empty site",
       {{"SPEAKD_MQTT_URL", "mqtt://127.0.0.1"}, {"SPEAKD_SITE_ID", ""}},
       "bad setting: SPEAKD_SITE_ID: must not be empty"},
      {"a CA file without a certificate",
       {{"SPEAKD_MQTT_URL", "mqtts://127.0.0.1"}, {"SPEAKD_MQTT_CA_FILE", "/dev/null"}},
       "bad setting: SPEAKD_MQTT_CA_FILE: /dev/null: no PEM certificate in it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = Options();
    options.args = {"-addr", "127.0.0.1:" + std::to_string(FreePort())};
    for (const auto& [k, v] : c.env) options.env[k] = v;
    const auto record = FailedStartRecord(options);
    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_TRUE(record->starts_with("level=fatal msg=\"" + c.record)) << *record;
    EXPECT_EQ(record->find("127.0.0.1"), std::string::npos) << "the URL is not repeated";
  }
  EXPECT_EQ(cloud.Connections(), 0u);
}

// The one queue, seen from the broker: says keep their place among HTTP texts, an alert say cuts
// a normal text short, and the stop and clear topics end texts, each answered.
class MqttQueueE2eTest : public MqttE2eTest {
 public:
  // Every player waits for the go file (read anew by each run): the texts pile up behind it.
  void HoldPlayers() { WriteFile(dir / "player/control", "limit 60\nawait go\n"); }
  void Go() { WriteFile(dir / "player/go", ""); }
  // Messages on one connection are taken in order: once a say published last is refused, every
  // say before it has been taken.
  void AwaitTaken() {
    Publish(json{{"text", "marker"}, {"priority", "urgent"}, {"id", "marker"}});
    ASSERT_EQ(Next(kError)["id"], "marker");
  }
  void Control(const std::string& what) {
    auto published = client->Publish("speakd/kitchen/" + what, "");
    ASSERT_TRUE(published.has_value()) << published.error();
  }
  // The next n answers on topic, by id.
  std::map<std::string, json> Answers(const std::string& topic, int n) {
    std::map<std::string, json> answers;
    for (int i = 0; i < n; ++i) {
      const json answer = Next(topic);
      if (!answer.is_object()) break;
      answers[answer["id"].is_string() ? std::string(answer["id"]) : "null"] = answer;
    }
    return answers;
  }
  std::vector<std::string> QueueRecords() const {
    std::vector<std::string> records;
    for (const std::string& r : SpeakRecords()) {
      if (r.find("tts ") != std::string::npos) records.push_back(r);
    }
    return records;
  }
};

TEST_F(MqttQueueE2eTest, SaysPublishedBeforeHttpTextsAreSpokenBeforeThem) {
  ASSERT_TRUE(StartBroker());
  HoldPlayers();
  Start();
  std::vector<std::string> want;
  for (int i = 1; i <= 20; ++i) {
    Publish(json{{"text", "say " + std::to_string(i)}, {"id", std::to_string(i)}});
    want.push_back("ID3 say " + std::to_string(i));
  }
  ASSERT_NO_FATAL_FAILURE(AwaitTaken());
  ASSERT_TRUE(WaitForRun(1));
  std::vector<std::string> answers(5);
  std::vector<std::thread> callers;
  for (int i = 0; i < 5; ++i) {
    callers.emplace_back([&, i] { answers[i] = Speak("http " + std::to_string(i + 1)); });
    std::this_thread::sleep_for(milliseconds(50));
  }
  std::this_thread::sleep_for(milliseconds(200));  // the last caller's text checked and taken
  Go();
  for (auto& caller : callers) caller.join();
  for (const std::string& answer : answers) EXPECT_EQ(answer, "200 ok");
  for (int i = 1; i <= 20; ++i) EXPECT_EQ(Next(kFinished)["id"], std::to_string(i));
  const auto played = Played();
  ASSERT_EQ(played.size(), 25u);
  // The says in their order, then the HTTP texts that arrived after them.
  EXPECT_EQ(std::vector<std::string>(played.begin(), played.begin() + 20), want);
  EXPECT_EQ(std::multiset<std::string>(played.begin() + 20, played.end()),
            (std::multiset<std::string>{"ID3 http 1", "ID3 http 2", "ID3 http 3", "ID3 http 4",
                                        "ID3 http 5"}));
  EXPECT_EQ(client->Next(kError, milliseconds(0)), std::nullopt);
}

TEST_F(MqttQueueE2eTest, AnAlertSayInterruptsANormalHttpTextWhichIsThenSpokenWhole) {
  ASSERT_TRUE(StartBroker());
  HoldPlayers();
  Start();
  std::string answer;
  std::thread caller([&] { answer = Speak("Dinner is ready"); });
  ASSERT_TRUE(WaitForRun(1));
  Publish(json{{"text", "Smoke in the kitchen"}, {"priority", "alert"}, {"id", "fire"}});
  ASSERT_TRUE(WaitForRun(2));
  Go();
  caller.join();
  EXPECT_EQ(answer, "200 ok");
  EXPECT_EQ(Next(kFinished), (json{{"id", "fire"}, {"siteId", "kitchen"}, {"sessionId", nullptr}}));
  EXPECT_EQ(Played(), (std::vector<std::string>{"ID3 Dinner is ready", "ID3 Smoke in the kitchen",
                                                "ID3 Dinner is ready"}));
  EXPECT_EQ(QueueRecords(),
            (std::vector<std::string>{
                Info("tts content: Dinner is ready"), Info("tts interrupted: Dinner is ready"),
                Info("tts content: Smoke in the kitchen"), Info("tts content: Dinner is ready")}));
  EXPECT_EQ(client->Next(kError, milliseconds(0)), std::nullopt);
}

TEST_F(MqttQueueE2eTest, TheStopAndClearTopicsEndTextsAndEachSayIsAnswered) {
  ASSERT_TRUE(StartBroker());
  HoldPlayers();
  Start();
  for (const char* id : {"1", "2", "3", "4"}) {
    Publish(json{{"text", std::string("say ") + id}, {"id", id}, {"sessionId", "s"}});
  }
  ASSERT_TRUE(WaitForRun(1));
  ASSERT_NO_FATAL_FAILURE(Control("stop"));
  EXPECT_EQ(Next(kError), (json{{"error", "stopped"}, {"siteId", "kitchen"}, {"id", "1"}}));
  EXPECT_EQ(Next(kFinished), (json{{"id", "1"}, {"siteId", "kitchen"}, {"sessionId", "s"}}));
  // The waiting says go on; an HTTP caller waits behind them.
  ASSERT_TRUE(WaitForRun(2));
  std::string answer;
  std::thread caller([&] { answer = Speak("by http"); });
  std::this_thread::sleep_for(milliseconds(200));  // the caller's text taken
  ASSERT_NO_FATAL_FAILURE(Control("clear"));
  const auto errors = Answers(kError, 3), finished = Answers(kFinished, 3);
  caller.join();
  EXPECT_EQ(answer.substr(0, 13), "409 cancelled") << answer;
  EXPECT_EQ(errors, (std::map<std::string, json>{
                        {"2", {{"error", "stopped"}, {"siteId", "kitchen"}, {"id", "2"}}},
                        {"3", {{"error", "cancelled"}, {"siteId", "kitchen"}, {"id", "3"}}},
                        {"4", {{"error", "cancelled"}, {"siteId", "kitchen"}, {"id", "4"}}}}));
  for (const char* id : {"2", "3", "4"}) {
    EXPECT_EQ(finished.at(id), (json{{"id", id}, {"siteId", "kitchen"}, {"sessionId", "s"}}));
  }
  EXPECT_EQ(Runs(), 2);
  // With nothing spoken, a stop changes nothing; the next say is spoken.
  ASSERT_NO_FATAL_FAILURE(Control("stop"));
  Go();
  Publish(json{{"text", "after"}, {"id", "5"}});
  EXPECT_EQ(Next(kFinished)["id"], "5");
  EXPECT_EQ(Played(), (std::vector<std::string>{"ID3 say 1", "ID3 say 2", "ID3 after"}));
  EXPECT_EQ(client->Next(kError, milliseconds(0)), std::nullopt);
  EXPECT_EQ(QueueRecords(),
            (std::vector<std::string>{Info("tts content: say 1"), Info("tts stopped: say 1"),
                                      Info("tts content: say 2"), Info("tts stopped: say 2"),
                                      Info("tts cancelled: say 3"), Info("tts cancelled: say 4"),
                                      Info("tts cancelled: by http"), Info("tts content: after")}));
}

TEST_F(MqttQueueE2eTest, ABadPriorityOrChimeIsRefusedWithoutTheCloud) {
  ASSERT_TRUE(StartBroker());
  Start();
  const struct {
    json payload;
    std::string reason;
  } cases[] = {
      {{{"text", "hi"}, {"priority", "urgent"}, {"id", "p"}},
       "priority must be alert, normal or low"},
      {{{"text", "hi"}, {"priority", "ALERT"}, {"id", "p"}},
       "priority must be alert, normal or low"},
      {{{"text", "hi"}, {"chime", "no"}, {"id", "p"}}, "chime must be true or false"},
  };
  std::vector<std::string> records;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    Publish(c.payload);
    EXPECT_EQ(Next(kError), (json{{"error", c.reason}, {"siteId", "kitchen"}, {"id", "p"}}));
    records.push_back("level=error msg=\"mqtt: refused a message on " + kSay + ": " + c.reason +
                      "\"");
  }
  std::vector<std::string> refused;
  for (const std::string& r : Records(ReadFile(dir / "stderr"))) {
    if (r.starts_with("level=error ")) refused.push_back(r);
  }
  EXPECT_EQ(refused, records);
  EXPECT_EQ(cloud.Connections(), 0u);
  EXPECT_EQ(Runs(), 0);
  EXPECT_EQ(client->Next(kFinished, milliseconds(0)), std::nullopt);
  // chime false and an empty priority are a say like another (no chime is set here).
  Publish(json{{"text", "quietly"}, {"priority", ""}, {"chime", false}, {"id", "q"}});
  EXPECT_EQ(Next(kFinished)["id"], "q");
  EXPECT_EQ(Played(), std::vector<std::string>{"ID3 quietly"});
}

}  // namespace
}  // namespace speakd::e2e
