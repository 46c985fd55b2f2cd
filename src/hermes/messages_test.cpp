#include "hermes/messages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "backoff.h"
#include "hermes/bridge.h"

namespace speakd::hermes {
namespace {

using std::nullopt;

struct SayCase {
  std::string payload;
  std::expected<SayMessage, std::string> want;
};

TEST(ParseSay, ReadsTheSayOrGivesTheReason) {
  const std::string longest(1023, 'a');
  const SayCase cases[] = {
      {R"({"text":"Dinner is ready"})", SayMessage{.text = "Dinner is ready"}},
      {R"({"text":"hi","siteId":"kitchen","id":"7","sessionId":"s1","lang":"en","volume":0.5})",
       SayMessage{.text = "hi", .site_id = "kitchen", .id = "7", .session_id = "s1"}},
      // Hermes publishers write absent ids as null.
      {R"({"text":"hi","siteId":null,"id":null,"sessionId":null})", SayMessage{.text = "hi"}},
      // lang and volume never change anything, whatever they hold; unknown keys neither.
      {R"({"text":"hi","lang":7,"volume":"loud","extra":[1,{}]})", SayMessage{.text = "hi"}},
      {R"({"text":""})", SayMessage{.text = ""}},
      {R"({"text":"caf\u00e9 \u4f60\u597d"})",
       SayMessage{.text = "caf\xC3\xA9 \xE4\xBD\xA0\xE5\xA5\xBD"}},
      {R"({"text":"a\u0000b"})", SayMessage{.text = std::string("a\0b", 3)}},
      {R"({"text":")" + longest + R"("})", SayMessage{.text = longest}},

      {R"({"text":")" + longest + R"(a"})", std::unexpected("text is over 1023 bytes")},
      {"", std::unexpected("not JSON")},
      {"Dinner is ready", std::unexpected("not JSON")},
      {R"({"text":"hi")", std::unexpected("not JSON")},
      {"{\"text\":\"\xff\"}", std::unexpected("not JSON")},  // JSON is UTF-8
      {R"("text")", std::unexpected("not a JSON object")},
      {R"([{"text":"hi"}])", std::unexpected("not a JSON object")},
      {"{}", std::unexpected("no text")},
      {R"({"Text":"hi"})", std::unexpected("no text")},  // keys are case-sensitive
      {R"({"text":null})", std::unexpected("text is not a string")},
      {R"({"text":42})", std::unexpected("text is not a string")},
      {R"({"text":["hi"]})", std::unexpected("text is not a string")},
      {R"({"text":"hi","siteId":3})", std::unexpected("siteId is not a string")},
      {R"({"text":"hi","id":{"n":1}})", std::unexpected("id is not a string")},
      {R"({"text":"hi","sessionId":true})", std::unexpected("sessionId is not a string")},

      // speakd's own keys: the priority and the chime.
      {R"({"text":"hi","priority":"alert","chime":false})",
       SayMessage{.text = "hi", .priority = Priority::alert, .chime = false}},
      {R"({"text":"hi","priority":"low","chime":true})",
       SayMessage{.text = "hi", .priority = Priority::low}},
      {R"({"text":"hi","priority":"normal"})", SayMessage{.text = "hi"}},
      {R"({"text":"hi","priority":"","chime":null})", SayMessage{.text = "hi"}},
      {R"({"text":"hi","priority":null})", SayMessage{.text = "hi"}},
      {R"({"text":"hi","priority":"Alert"})",
       std::unexpected("priority must be alert, normal or low")},
      {R"({"text":"hi","priority":"urgent"})",
       std::unexpected("priority must be alert, normal or low")},
      {R"({"text":"hi","priority":1})", std::unexpected("priority must be alert, normal or low")},
      {R"({"text":"hi","chime":0})", std::unexpected("chime must be true or false")},
      {R"({"text":"hi","chime":"false"})", std::unexpected("chime must be true or false")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseSay(c.payload), c.want) << c.payload.substr(0, 80);
  }
}

TEST(ParseBoardSay, ATextAsItIsOrASaysObject) {
  const std::string longest(1023, 'a');
  const struct {
    std::string payload;
    std::optional<Priority> priority;
    std::expected<SayMessage, std::string> want;
  } cases[] = {
      {"The door is open", nullopt, SayMessage{.text = "The door is open"}},
      {" {not an object}", nullopt, SayMessage{.text = " {not an object}"}},
      {"caf\xC3\xA9", nullopt, SayMessage{.text = "caf\xC3\xA9"}},
      {longest, nullopt, SayMessage{.text = longest}},
      {"Smoke", Priority::alert, SayMessage{.text = "Smoke", .priority = Priority::alert}},
      // The object's siteId is not read: the topic names the board.
      {R"({"text":"hi","siteId":"garage","id":"7","chime":false})", nullopt,
       SayMessage{.text = "hi", .id = "7", .chime = false}},
      {R"({"text":"hi","priority":"low"})", Priority::alert,
       SayMessage{.text = "hi", .priority = Priority::alert}},
      {R"({"text":"hi","priority":"low"})", nullopt,
       SayMessage{.text = "hi", .priority = Priority::low}},

      {"caf\xE9", nullopt, std::unexpected("text is not UTF-8")},
      {longest + "a", nullopt, std::unexpected("text is over 1023 bytes")},
      {R"({"priority":"alert"})", Priority::alert, std::unexpected("no text")},
      {"{text", nullopt, std::unexpected("not JSON")},
      {R"({"text":"hi","priority":"urgent"})", Priority::alert,
       std::unexpected("priority must be alert, normal or low")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseBoardSay(c.payload, c.priority), c.want) << c.payload.substr(0, 80);
  }
}

// With pieces, a say's text may be as long as the limit given, which the refusal names.
TEST(ParseSay, TheLimitGivenForTextsInPieces) {
  const std::string longest(16384, 'a');
  const std::string over = "text is over 16384 bytes";
  const std::string object = R"({"text":")" + longest + R"("})";
  const std::string object_over = R"({"text":")" + longest + R"(a"})";
  EXPECT_EQ(ParseSay(object, 16384), SayMessage{.text = longest});
  EXPECT_EQ(ParseSay(object_over, 16384), std::unexpected(over));
  EXPECT_EQ(ParseBoardSay(object_over, nullopt, 16384), std::unexpected(over));
  EXPECT_EQ(ParseBoardSay(longest, nullopt, 16384), SayMessage{.text = longest});
  EXPECT_EQ(ParseBoardSay(longest + "a", Priority::alert, 16384), std::unexpected(over));
}

TEST(ParseSay, AddressingOfARefusedSayAndTheSiteRule) {
  const Addressing a = ReadAddressing(R"({"id":"9","siteId":"hall","text":5})");
  EXPECT_EQ(a.id, "9");
  EXPECT_EQ(a.site_id, "hall");
  const Addressing b = ReadAddressing(R"({"id":9,"siteId":null})");
  EXPECT_EQ(b.id, nullopt);
  EXPECT_EQ(b.site_id, nullopt);
  EXPECT_EQ(ReadAddressing("not json").id, nullopt);
  EXPECT_EQ(ReadAddressing(R"(["id"])").id, nullopt);

  EXPECT_TRUE(IsForSite(nullopt, "kitchen"));
  EXPECT_TRUE(IsForSite("kitchen", "kitchen"));
  EXPECT_FALSE(IsForSite("hall", "kitchen"));
  EXPECT_FALSE(IsForSite("Kitchen", "kitchen"));
  EXPECT_FALSE(IsForSite("", "kitchen"));
}

TEST(Payloads, FinishedAndErrorInTheirKeyOrder) {
  EXPECT_EQ(FinishedPayload("7", "kitchen", "s1"),
            R"({"id":"7","siteId":"kitchen","sessionId":"s1"})");
  EXPECT_EQ(FinishedPayload(nullopt, "default", nullopt),
            R"({"id":null,"siteId":"default","sessionId":null})");
  EXPECT_EQ(ErrorPayload("player failed: exit status 1", "hall", "7"),
            R"({"error":"player failed: exit status 1","siteId":"hall","id":"7"})");
  EXPECT_EQ(ErrorPayload("no text", "hall", nullopt),
            R"({"error":"no text","siteId":"hall","id":null})");
  // Quotes, controls and bytes that are not UTF-8 never break the JSON.
  EXPECT_EQ(ErrorPayload("bad \"q\"\n\xff", "s\xc3", "\x80"),
            "{\"error\":\"bad \\\"q\\\"\\n\xEF\xBF\xBD\",\"siteId\":\"s\xEF\xBF\xBD\","
            "\"id\":\"\xEF\xBF\xBD\"}");
}

// What ParseBrokerUrl made of url, as the table writes it: "tls host port" or the error.
std::string Outcome(std::string_view url) {
  const auto e = ParseBrokerUrl(url);
  if (!e) return e.error();
  return (e->tls ? "tls " : "plain ") + e->host + " " + std::to_string(e->port);
}

TEST(ParseBrokerUrl, EndpointsAndRefusals) {
  struct Case {
    std::string_view url;
    std::string want;
  };
  const std::string kUserInfo =
      "a user or password does not belong in the URL: set SPEAKD_MQTT_USERNAME and "
      "SPEAKD_MQTT_PASSWORD";
  const std::string kScheme = "the URL must start with mqtt:// or mqtts://";
  const std::string kPort = "the port must be a number from 1 to 65535";
  const std::string kAfter = "nothing may follow the host and port but a \"/\"";
  const std::string kHost = "the host is not a name or an address (an IPv6 one goes in brackets)";
  const Case cases[] = {
      {"mqtt://broker.local", "plain broker.local 1883"},
      {"mqtts://broker.local", "tls broker.local 8883"},
      {"mqtt://10.0.0.2:1884/", "plain 10.0.0.2 1884"},
      {"MQTTS://Broker:65535", "tls Broker 65535"},
      {"mqtt://[::1]", "plain ::1 1883"},
      {"mqtts://[fe80::1:AB]:8884/", "tls fe80::1:AB 8884"},
      {"mqtt://[::ffff:127.0.0.1]:1", "plain ::ffff:127.0.0.1 1"},
      {"mqtt://my_host-2", "plain my_host-2 1883"},

      {"", kScheme},
      {"broker:1883", kScheme},
      {"tcp://broker", kScheme},
      {"http://broker", kScheme},
      {"mqtt:/broker", kScheme},
      {"mqtt://", "the URL has no host"},
      {"mqtt://:1883", "the URL has no host"},
      {"mqtt://user:s3cret@broker", kUserInfo},
      {"mqtt://user@broker", kUserInfo},
      {"mqtt://u:pa/ss@broker", kUserInfo},  // a '/' in the password
      {"mqtt://broker:0", kPort},
      {"mqtt://broker:65536", kPort},
      {"mqtt://broker:", kPort},
      {"mqtt://broker:+1", kPort},
      {"mqtt://broker:18x3", kPort},
      {"mqtt://broker:1883:1", kHost},
      {"mqtt://[::1]:", kPort},
      {"mqtt://broker/topic", kAfter},
      {"mqtt://broker//", kAfter},
      {"mqtt://broker?x=1", kAfter},
      {"mqtt://broker#f", kAfter},
      {"mqtt://::1", kHost},
      {"mqtt://bro ker", kHost},
      {"mqtt://broker\n", kHost},
      {"mqtt://[::1", "the IPv6 address has no \"]\""},
      {"mqtt://[]", "the host in brackets is not an IPv6 address"},
      {"mqtt://[broker]", "the host in brackets is not an IPv6 address"},
      {"mqtt://[::1]x", "only a port may follow the IPv6 address"},
  };
  for (const auto& c : cases) {
    const std::string got = Outcome(c.url);
    EXPECT_EQ(got, c.want) << c.url;
    // Whatever is wrong, the error repeats nothing of what was given.
    if (!ParseBrokerUrl(c.url) && c.url.size() > 7) {
      EXPECT_EQ(got.find(c.url.substr(7)), std::string::npos) << c.url;
    }
  }
}

TEST(Backoff, DoublesFromOneSecondToAMinuteAndStartsOverAfterAReset) {
  using std::chrono::seconds;
  Backoff backoff;
  std::vector<seconds> waits;
  for (int i = 0; i < 9; ++i) waits.push_back(backoff.Next());
  const std::vector<seconds> want = {seconds(1),  seconds(2),  seconds(4),  seconds(8), seconds(16),
                                     seconds(32), seconds(60), seconds(60), seconds(60)};
  EXPECT_EQ(waits, want);
  backoff.Reset();
  EXPECT_EQ(backoff.Next(), seconds(1));
  EXPECT_EQ(backoff.Next(), seconds(2));
}

}  // namespace
}  // namespace speakd::hermes
