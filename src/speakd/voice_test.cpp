/*
 * Checks how a voice value is parsed and how the voice of a text is settled: the query's values go
 * over the service's settings, and what both leave unset gets the library's default. QueryOf plays
 * the request's query, and Applied reduces a Voice to its four resolved numbers, so that the
 * tables can compare plain vectors.
 */
#include "speakd/voice.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace speakd {
namespace {

Lookup QueryOf(const std::map<std::string, std::string>& values) {
  // The map is captured by copy, so the lookup stays valid after the caller's temporary is gone.
  // An absent name gives nothing and an empty value gives "", two cases VoiceFromQuery must treat
  // alike.
  return [values](const char* name) -> std::optional<std::string> {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// per, spd, pit, vol of the resolved voice.
std::vector<std::int32_t> Applied(const Voice& voice) {
  const SpeakerVoice v = Resolve(voice);
  return {v.person, v.speed, v.pitch, v.volume};
}

// The limit is checked before each multiplication. For "16" up to 15, the value 1 exceeds (15 - 6)
// / 10 = 0; for "2147483648", 214748364 exceeds 214748363, so the number is refused before it can
// overflow.
TEST(ParseVoiceValue, DigitsOnlyWithinTheRange) {
  const std::string to15 = "must be an integer from 0 to 15";
  const std::string any = "must be a non-negative integer";
  // The largest int32 stands for no limit, so its rule names no upper bound.
  const std::int32_t int_max = 2147483647;
  const struct {
    const char* text;
    std::int32_t max;
    std::int32_t value;  // -1: refused with the rule
  } cases[] = {
      {"0", 15, 0},         {"15", 15, 15},     {"007", 15, 7},     {"16", 15, -1},
      {"150", 15, -1},      {"", 15, -1},       {"-1", 15, -1},     {"+5", 15, -1},
      {" 5", 15, -1},       {"5 ", 15, -1},     {"0x5", 15, -1},    {"5.0", 15, -1},
      {"١", 15, -1},  // an Arabic-Indic digit is not ASCII
      {"106", int_max, 106}, {"2147483647", int_max, int_max},
      {"0002147483647", int_max, int_max},      {"2147483648", int_max, -1},
      {"99999999999999999999", int_max, -1},    {"", int_max, -1},
  };
  for (const auto& c : cases) {
    const auto v = ParseVoiceValue(c.text, c.max);
    if (c.value < 0) {
      // error() may only be called on a failure, so a value parsed by mistake shows as "(parsed)".
      EXPECT_EQ(v ? "(parsed)" : v.error(), c.max == 15 ? to15 : any) << '"' << c.text << '"';
    } else {
      EXPECT_EQ(v.value_or(-1), c.value) << '"' << c.text << '"';
    }
  }
}

TEST(Voice, UnsetIsTheLibrarysDefault) {
  EXPECT_EQ(Applied(Voice{}), (std::vector<std::int32_t>{0, 5, 5, 5}));
  EXPECT_EQ(Resolve(Voice{}), SpeakerVoice{});
}

TEST(Voice, SettingsThenTheQueryOverThem) {
  // The unset pitch resolves to 5. A person of 106 is fine, as only the other three fields end at
  // 15.
  const Voice service{.person = 106, .speed = 7, .pitch = std::nullopt, .volume = 15};
  EXPECT_EQ(Applied(service), (std::vector<std::int32_t>{106, 7, 5, 15}));

  // A 0 in the query is a value and replaces the setting, as spd=0 does the 7; names other than
  // the four parameters are ignored.
  const struct {
    std::map<std::string, std::string> query;
    std::vector<std::int32_t> applied;
  } cases[] = {
      {{}, {106, 7, 5, 15}},
      {{{"per", "4"}}, {4, 7, 5, 15}},
      {{{"spd", "0"}, {"pit", "9"}, {"q", "hello"}, {"other", "x"}}, {106, 0, 9, 15}},
      {{{"per", "0"}, {"spd", "5"}, {"pit", "5"}, {"vol", "5"}}, {0, 5, 5, 5}},
      // An empty parameter (a template's unset variable) counts as absent.
      {{{"per", ""}, {"spd", ""}, {"pit", ""}, {"vol", ""}}, {106, 7, 5, 15}},
      {{{"spd", ""}, {"pit", "3"}}, {106, 7, 3, 15}},
  };
  for (const auto& c : cases) {
    const auto voice = VoiceFromQuery(service, QueryOf(c.query));
    ASSERT_TRUE(voice.has_value()) << voice.error();
    EXPECT_EQ(Applied(*voice), c.applied);
  }
}

// Fields are checked in the order per, spd, pit, vol, and the first bad one ends the check: with
// per=x and vol=99 only per is named.
TEST(Voice, TheFirstBadValueIsNamedWithItsRule) {
  const struct {
    std::map<std::string, std::string> values;
    std::string query_error;
  } cases[] = {
      {{{"spd", "16"}}, "spd must be an integer from 0 to 15"},
      {{{"pit", "1.5"}}, "pit must be an integer from 0 to 15"},
      {{{"vol", "-1"}}, "vol must be an integer from 0 to 15"},
      {{{"per", "x"}, {"vol", "99"}}, "per must be a non-negative integer"},
  };
  for (const auto& c : cases) {
    const auto query = VoiceFromQuery(Voice{}, QueryOf(c.values));
    EXPECT_EQ(query ? "(parsed)" : query.error(), c.query_error);
  }
}

}  // namespace
}  // namespace speakd
