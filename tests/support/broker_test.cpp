/*
 * Runs the real mosquitto program through PrivateBroker and passes messages over it with
 * TestClient, in three setups: plain, TLS with a password, and MQTT 3.1.1 only. Each test starts
 * its own broker, subscribes before it publishes, then reads back with Next.
 */
#include "support/broker.h"

#include <gtest/gtest.h>

#include <chrono>

namespace speakd::testing {
namespace {

using std::chrono::milliseconds;

TEST(PrivateBrokerTest, CarriesMessagesInOrderAndAgainAfterARestart) {
  auto broker = PrivateBroker::Start();
  ASSERT_TRUE(broker) << broker.error();
  EXPECT_EQ(broker->Url(), "mqtt://127.0.0.1:" + std::to_string(broker->Port()));
  EXPECT_EQ(broker->CaFile(), "");
  {
    // The block ends this client before the broker stops; its network thread would otherwise keep
    // trying to reconnect.
    auto client = TestClient::Connect(*broker);
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE(client->Subscribe("a/b"));
    ASSERT_TRUE(client->Publish("a/b", "one"));
    ASSERT_TRUE(client->Publish("a/c", "elsewhere"));
    ASSERT_TRUE(client->Publish("a/b", "two"));
    EXPECT_EQ(client->Next("a/b"), "one");
    EXPECT_EQ(client->Next("a/b"), "two");
    // Received messages are queued by topic, so this catches a repeat on a/b; the short bound
    // keeps the expected silence cheap.
    EXPECT_EQ(client->Next("a/b", milliseconds(200)), std::nullopt);
  }
  ASSERT_TRUE(broker->Stop());
  EXPECT_FALSE(TestClient::Connect(*broker, milliseconds(500)));
  // The broker has already ended, so this goes straight to Run, with the same port and
  // configuration.
  ASSERT_TRUE(broker->Restart());
  auto again = TestClient::Connect(*broker);
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(again->Subscribe("x"));
  ASSERT_TRUE(again->Publish("x", "back"));
  EXPECT_EQ(again->Next("x"), "back");
}

TEST(PrivateBrokerTest, TlsWithAPasswordFile) {
  auto broker = PrivateBroker::Start({.tls = true, .username = "board", .password = "s3cret"});
  ASSERT_TRUE(broker) << broker.error();
  EXPECT_TRUE(broker->Url().starts_with("mqtts://127.0.0.1:"));
  EXPECT_NE(broker->CaFile(), "");
  // Login and CA file come from the broker object itself.
  auto client = TestClient::Connect(*broker);
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE(client->Subscribe("t"));
  ASSERT_TRUE(client->Publish("t", "over tls"));
  EXPECT_EQ(client->Next("t"), "over tls");
}

TEST(PrivateBrokerTest, AnMqtt311OnlyBrokerRefusesMqtt5AndCarriesTheRest) {
  auto broker = PrivateBroker::Start({.mqtt311_only = true});
  ASSERT_TRUE(broker) << broker.error();
  // A CONNECT of MQTT 5 (protocol "MQTT", level 5, clean start, keep-alive 30, no properties,
  // client id "v5"): CONNACK "unacceptable protocol version", then the end of the connection.
  auto v5 = HttpConnection::Connect(broker->Port());
  ASSERT_TRUE(v5) << v5.error();
  // The explicit 17 keeps the zero bytes: 2 of fixed header, then the 15 that 0x0f announces.
  ASSERT_TRUE(v5->Send(std::string("\x10\x0f\x00\x04MQTT\x05\x02\x00\x1e\x00\x00\x02v5", 17)));
  EXPECT_EQ(v5->ReadToClose(), std::string("\x20\x02\x00\x01", 4));
  auto client = TestClient::Connect(*broker);
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE(client->Subscribe("t"));
  ASSERT_TRUE(client->Publish("t", "through the front"));
  EXPECT_EQ(client->Next("t"), "through the front");
  // The refusal was read to its close before the client connected, so 5 precedes 4.
  EXPECT_EQ(broker->ConnectVersions(), (std::vector<int>{5, 4}));
}

}  // namespace
}  // namespace speakd::testing
