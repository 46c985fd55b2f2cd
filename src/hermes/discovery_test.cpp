/*
 * Checks the discovery messages by reading them back with a JSON parser, since the code under test
 * writes its JSON as text. The first test covers topics, ids, the device block and repeatability;
 * the second covers names holding characters that JSON must escape.
 */
#include "hermes/discovery.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace speakd::hermes {
namespace {

using nlohmann::json;

TEST(Discovery, OneValidMessagePerEntityWithTheDeviceAndStableIds) {
  const auto messages = DiscoveryMessages(
      {.prefix = "homeassistant", .site = "living room", .host = "pi.local", .version = "1.2.3"});
  // Two notify, two button, one number, one binary_sensor and two sensor entities. A wrong count
  // ends the test here, before front() is called on the list.
  ASSERT_EQ(messages.size(), 8u);
  std::set<std::string> ids, topics;
  for (const DiscoveryMessage& m : messages) {
    // With exceptions off, bad JSON gives a discarded value, so the assertion below can print the
    // payload.
    const json config = json::parse(m.payload, nullptr, false);
    ASSERT_TRUE(config.is_object()) << m.payload;
    topics.insert(m.topic);
    ids.insert(config.at("unique_id").get<std::string>());
    EXPECT_TRUE(m.topic.starts_with("homeassistant/")) << m.topic;
    EXPECT_NE(m.topic.find("/speakd_living_room/"), std::string::npos) << m.topic;
    EXPECT_TRUE(m.topic.ends_with("/config")) << m.topic;
    EXPECT_EQ(config.at("device"),
              (json{{"identifiers", {"speakd_living_room_pi_local"}},
                    {"name", "speakd living room"},
                    {"model", "speakd"},
                    {"sw_version", "1.2.3"}}));
    EXPECT_EQ(config.at("origin").at("name"), "speakd");
    // The board's topics keep the site id as it is.
    EXPECT_EQ(config.at("availability_topic"), "speakd/living room/availability");
  }
  // A set drops duplicates, so equal sizes show that no two entities share an id or a topic.
  EXPECT_EQ(ids.size(), messages.size());
  EXPECT_EQ(topics.size(), messages.size());
  // The same board gives the same messages at every start.
  EXPECT_EQ(DiscoveryMessages({.prefix = "homeassistant",
                               .site = "living room",
                               .host = "pi.local",
                               .version = "1.2.3"})
                .front()
                .payload,
            messages.front().payload);
}

TEST(Discovery, NamesAreEscapedAsJsonStrings) {
  const auto messages =
      DiscoveryMessages({.prefix = "ha", .site = "a\"b\\c", .host = "h", .version = "v"});
  for (const DiscoveryMessage& m : messages) {
    const json config = json::parse(m.payload, nullptr, false);
    ASSERT_TRUE(config.is_object()) << m.payload;
    // Parsing undoes the escapes, so the name must come back with its quote and single backslash.
    EXPECT_EQ(config.at("device").at("name"), "speakd a\"b\\c");
  }
}

}  // namespace
}  // namespace speakd::hermes
