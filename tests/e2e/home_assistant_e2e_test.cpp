// The board's own broker topics and its discovery messages, seen from outside: the built speakd
// with a private broker, the fake cloud and the stand-in player, and a client of the test that
// plays the home-automation hub's part (it reads the discovery messages and the state, and
// publishes what the hub publishes).
#include <signal.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <ranges>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness.h"
#include "speechsdk/protocol.h"
#include "support/broker.h"
#include "support/fake_cloud.h"

namespace speakd::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using speechsdk::protocol::kSynthesisPath;
using testing::FakeAnswer;
using testing::FakeCloud;
using testing::FakeRequest;
using testing::Form;
using testing::PrivateBroker;
using testing::TestClient;

constexpr std::string_view kApiKey = "HassApiKeyFake0123456789";
constexpr std::string_view kSecretKey = "HassSecretKeyFake0123456789abcdZ";
const std::string kBoard = "speakd/kitchen/";

json Parsed(const std::optional<std::string>& message) {
  if (!message) return "(nothing arrived)";
  return json::parse(*message, nullptr, false).is_discarded() ? json(*message)
                                                              : json::parse(*message);
}

// Each entity: its component, its object and the keys its component requires or we rely on.
struct Entity {
  std::string component, object, name;
  std::vector<std::string> keys;
};
const std::vector<Entity> kEntities = {
    {"notify", "speak", "Speak", {"command_topic"}},
    {"notify", "alert", "Alert", {"command_topic"}},
    {"button", "stop", "Stop", {"command_topic", "payload_press"}},
    {"button", "clear", "Clear", {"command_topic", "payload_press"}},
    {"number", "volume", "Volume", {"command_topic", "state_topic", "min", "max", "step"}},
    {"binary_sensor", "speaking", "Speaking", {"state_topic", "value_template", "device_class"}},
    {"sensor", "waiting", "Waiting texts", {"state_topic", "value_template"}},
    {"sensor", "last_error", "Last error", {"state_topic", "value_template"}},
};
std::string ConfigTopic(const Entity& e) {
  return "homeassistant/" + e.component + "/speakd_kitchen/" + e.object + "/config";
}

class HomeAssistantE2eTest : public ::testing::Test {
 public:
  HomeAssistantE2eTest() {
    for (const char* sub : {"bin", "player", "work"}) fs::create_directory(dir / sub);
    fs::create_symlink(FAKE_PLAYER_BINARY, dir / "bin/mplayer");
    WriteFile(dir / "player/control", "");
    cloud.On(kSynthesisPath, [](const FakeRequest& r) {
      return FakeAnswer{.content_type = "audio/mp3", .body = "ID3 " + Form(r).at("tex")};
    });
    auto started = PrivateBroker::Start();
    EXPECT_TRUE(started.has_value()) << started.error();
    if (started) broker.emplace(std::move(*started));
  }

  void TearDown() override {
    if (speakd) speakd->process.Kill();
    if (HasFailure()) std::cerr << "speakd's standard error:\n" << ReadFile(dir / "stderr");
  }

  ProcessOptions Options(bool discovery = true) const {
    ProcessOptions o = SpeakdOptions(
        {SPEAKD_BINARY, SPEAKD_EMULATOR, dir.Path(), kApiKey, kSecretKey, cloud.BaseURL(),
         cloud.CAFile()},
        {{"SPEAKD_SITE_ID", "kitchen"}, {"SPEAKD_MQTT_URL", broker->Url()}});
    if (discovery) o.env["SPEAKD_HA_DISCOVERY"] = "homeassistant";
    return o;
  }

  // The hub: subscribed to everything it reads before speakd starts, so nothing is missed.
  void Listen() {
    auto c = TestClient::Connect(*broker);
    ASSERT_TRUE(c.has_value()) << c.error();
    for (const std::string topic : {"homeassistant/#", "speakd/#", "hermes/#"}) {
      auto subscribed = c->Subscribe(topic);
      ASSERT_TRUE(subscribed.has_value()) << subscribed.error();
    }
    hub.emplace(std::move(*c));
  }
  void Start(const ProcessOptions& options) {
    ASSERT_NO_FATAL_FAILURE(Listen());
    auto started = StartSpeakd(options, kStartWait);
    ASSERT_TRUE(started.has_value()) << started.error() << "\n" << ReadFile(dir / "stderr");
    speakd.emplace(std::move(*started));
    ASSERT_EQ(hub->Next(kBoard + "availability"), "online");
  }
  void Publish(const std::string& topic, const std::string& payload, bool retained = false) {
    auto published = hub->Publish(topic, payload, testing::kDefaultWait, retained);
    ASSERT_TRUE(published.has_value()) << published.error();
  }
  json Next(const std::string& topic) { return Parsed(hub->Next(topic, kAnswerWait)); }
  // The state messages until one has speaking == want (bounded by the answer wait each).
  json StateUntil(bool speaking) {
    for (int i = 0; i < 20; ++i) {
      const json state = Next(kBoard + "state");
      if (!state.is_object() || state["speaking"] == speaking) return state;
    }
    return "(no such state)";
  }
  // Each discovery message once, checked; the unique ids by object.
  std::map<std::string, std::string> Discovery() {
    std::map<std::string, std::string> ids;
    for (const Entity& e : kEntities) {
      const json config = Next(ConfigTopic(e));
      EXPECT_TRUE(config.is_object()) << ConfigTopic(e) << ": " << config;
      if (!config.is_object()) continue;
      EXPECT_EQ(config["name"], e.name);
      for (const std::string& key : e.keys) EXPECT_TRUE(config.contains(key)) << e.object << key;
      for (const char* key : {"unique_id", "availability_topic", "device", "origin"}) {
        EXPECT_TRUE(config.contains(key)) << e.object << " " << key;
      }
      EXPECT_EQ(config["availability_topic"], kBoard + "availability");
      EXPECT_EQ(config["device"]["name"], "speakd kitchen");
      EXPECT_EQ(config["device"]["model"], "speakd");
      EXPECT_TRUE(config["device"]["sw_version"].is_string());
      EXPECT_EQ(config["device"]["identifiers"].size(), 1u);
      EXPECT_TRUE(std::string(config["device"]["identifiers"][0]).starts_with("speakd_kitchen_"));
      EXPECT_EQ(config["origin"]["name"], "speakd");
      if (config.contains("state_topic")) {
        EXPECT_EQ(config["state_topic"], kBoard + "state");
      }
      ids[e.object] = config["unique_id"];
    }
    return ids;
  }

  void HoldPlayers() { WriteFile(dir / "player/control", "limit 60\nawait go\n"); }
  void Go() { WriteFile(dir / "player/go", ""); }
  bool WaitForRun(int n) const {
    const auto runs = [this] {
      int k = 0;
      while (k < 1000 && Exists(dir / ("player/run-" + std::to_string(k + 1) + "/argv"))) ++k;
      return k;
    };
    for (int i = 0; i < 6000 && runs() < n; ++i) std::this_thread::sleep_for(milliseconds(5));
    return runs() >= n;
  }

  const TempDir dir = TempDir::Make("speakd-hass-e2e").value();
  FakeCloud cloud;
  std::optional<PrivateBroker> broker;
  std::optional<Speakd> speakd;
  std::optional<TestClient> hub;
};

TEST_F(HomeAssistantE2eTest, TheHubFindsTheBoardAndDrivesIt) {
  ASSERT_TRUE(broker);
  ASSERT_NO_FATAL_FAILURE(Start(Options()));
  const auto ids = Discovery();
  ASSERT_EQ(ids.size(), kEntities.size());
  EXPECT_EQ(std::set<std::string>(std::views::values(ids).begin(), std::views::values(ids).end())
                .size(),
            kEntities.size());
  EXPECT_EQ(Next(kBoard + "state"), (json{{"speaking", false}, {"text", ""}, {"waiting", 0},
                                          {"spoken", 0}, {"failed", 0}, {"volume", 5},
                                          {"last_error", ""}}));

  // A volume, then notify.send_message's text: spoken in that volume, the state going speaking
  // true then false.
  ASSERT_NO_FATAL_FAILURE(Publish(kBoard + "volume/set", "9"));
  EXPECT_EQ(Next(kBoard + "state")["volume"], 9);
  ASSERT_NO_FATAL_FAILURE(Publish(kBoard + "say", "The door is open"));
  const json speaking = StateUntil(true);
  EXPECT_EQ(speaking["text"], "The door is open") << speaking;
  const json done = StateUntil(false);
  EXPECT_EQ(done["spoken"], 1) << done;
  const auto syntheses = cloud.RequestsTo(kSynthesisPath);
  ASSERT_EQ(syntheses.size(), 1u);
  EXPECT_EQ(Form(syntheses[0]).at("vol"), "9");
  EXPECT_EQ(Form(syntheses[0]).at("tex"), "The door is open");
  EXPECT_EQ(Next("hermes/tts/sayFinished"),
            (json{{"id", nullptr}, {"siteId", "kitchen"}, {"sessionId", nullptr}}));

  // PRESS on stop ends a long text.
  HoldPlayers();
  ASSERT_NO_FATAL_FAILURE(Publish(kBoard + "say", R"({"text":"A long story","chime":false})"));
  ASSERT_TRUE(WaitForRun(2));
  ASSERT_NO_FATAL_FAILURE(Publish(kBoard + "stop", "PRESS"));
  EXPECT_EQ(Next("hermes/error/tts"),
            (json{{"error", "stopped"}, {"siteId", "kitchen"}, {"id", nullptr}}));
  const json stopped = StateUntil(false);
  EXPECT_EQ(stopped["last_error"], "stopped") << stopped;
  EXPECT_EQ(stopped["failed"], 1) << stopped;
  Go();

  // The hub's birth message: every discovery message again, with the same ids.
  ASSERT_NO_FATAL_FAILURE(Publish("homeassistant/status", "online"));
  EXPECT_EQ(Discovery(), ids);

  // A kill: the broker publishes the will.
  ASSERT_EQ(::kill(speakd->process.Pid(), SIGKILL), 0);
  EXPECT_EQ(hub->Next(kBoard + "availability", kAnswerWait), "offline");

  // A new start on the same host: the same unique ids, and the retained volume applied again.
  ASSERT_NO_FATAL_FAILURE(Publish(kBoard + "volume/set", "3", /*retained=*/true));
  speakd->process.Kill();
  auto again = StartSpeakd(Options(), kStartWait);
  ASSERT_TRUE(again.has_value()) << again.error();
  speakd.emplace(std::move(*again));
  ASSERT_EQ(hub->Next(kBoard + "availability", kAnswerWait), "online");
  EXPECT_EQ(Discovery(), ids);
  // The state of the new connection, then the one after the retained set is applied.
  json state = Next(kBoard + "state");
  if (state.is_object() && state["volume"] != 3) state = Next(kBoard + "state");
  EXPECT_EQ(state["volume"], 3) << state;
  // Gone from the broker, so that the next start of a board on it is not given it.
  ASSERT_NO_FATAL_FAILURE(Publish(kBoard + "volume/set", "", /*retained=*/true));
}

TEST_F(HomeAssistantE2eTest, BadInputIsRefusedAndNothingIsSpoken) {
  ASSERT_TRUE(broker);
  ASSERT_NO_FATAL_FAILURE(Start(Options()));
  const struct {
    std::string topic, payload, error;
  } cases[] = {
      {"say", "caf\xe9", "text is not UTF-8"},
      {"say", R"({"priority":"alert"})", "no text"},
      {"alert", std::string(1024, 'a'), "text is over 1023 bytes"},
      {"say", std::string(70000, 'a'), ""},  // dropped by the broker: over the packet size
      {"volume/set", "loud", "volume must be an integer from 0 to 15"},
      {"volume/set", "16", "volume must be an integer from 0 to 15"},
  };
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(Publish(kBoard + c.topic, c.payload));
    if (c.error.empty()) continue;
    EXPECT_EQ(Next("hermes/error/tts"),
              (json{{"error", c.error}, {"siteId", "kitchen"}, {"id", nullptr}}))
        << c.topic;
    EXPECT_NE(ReadFile(dir / "stderr")
                  .find("mqtt: refused a message on " + kBoard + c.topic + ": " + c.error),
              std::string::npos)
        << c.topic;
  }
  // An alert is spoken: nothing before it was.
  ASSERT_NO_FATAL_FAILURE(Publish(kBoard + "alert", "Smoke"));
  EXPECT_EQ(Next("hermes/tts/sayFinished")["siteId"], "kitchen");
  const auto syntheses = cloud.RequestsTo(kSynthesisPath);
  ASSERT_EQ(syntheses.size(), 1u);
  EXPECT_EQ(Form(syntheses[0]).at("tex"), "Smoke");
  EXPECT_EQ(Form(syntheses[0]).at("vol"), "5");

  // A clean stop in the middle of a text answers it and says it is going (the will goes with a
  // clean DISCONNECT).
  HoldPlayers();
  ASSERT_NO_FATAL_FAILURE(Publish(kBoard + "say", "Goodbye"));
  ASSERT_TRUE(WaitForRun(2));
  ASSERT_EQ(::kill(speakd->process.Pid(), SIGTERM), 0);
  EXPECT_EQ(Next("hermes/error/tts")["error"], "mplayer was stopped");
  EXPECT_EQ(Next("hermes/tts/sayFinished")["siteId"], "kitchen");
  EXPECT_EQ(hub->Next(kBoard + "availability", kAnswerWait), "offline");
}

TEST_F(HomeAssistantE2eTest, WithoutTheSettingNoDiscoveryMessageIsPublished) {
  ASSERT_TRUE(broker);
  ASSERT_NO_FATAL_FAILURE(Start(Options(/*discovery=*/false)));
  EXPECT_EQ(Next(kBoard + "state")["speaking"], false);
  ASSERT_NO_FATAL_FAILURE(Publish("homeassistant/status", "online"));
  EXPECT_EQ(hub->Next("homeassistant/notify/speakd_kitchen/speak/config", milliseconds(500)),
            std::nullopt);
}

}  // namespace
}  // namespace speakd::e2e
