// A private MQTT broker for the tests (the host's mosquitto program with a configuration of its
// own on a free loopback port, nothing kept on disk) and a small client of the tests to publish
// and subscribe through it. Every wait takes a bound and gives up when it has passed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "util/child.h"
#include "util/temp_dir.h"

namespace speakd::testing {

struct BrokerOptions {
  bool tls = false;  // a TLS listener with a certificate made for the loopback addresses
  // Non-empty: only this user with this password may connect (a password file, no anonymous).
  std::string username{}, password{};
  // Sessions that are not clean, with their subscriptions and the messages queued for them, are
  // saved at a stop and are there again after Restart.
  bool persistence = false;
  // A broker of MQTT 3.1.1 and before: a CONNECT of MQTT 5 is answered as 3.1.1 answers a
  // version it does not speak (CONNACK "unacceptable protocol version") and closed. mosquitto
  // has no such setting, so a front in the test process listens on Port() instead, answers those
  // and passes every other connection through to the broker. Not with tls.
  bool mqtt311_only = false;
};

// The broker runs as long as its owner: the destructor stops and reaps it and removes its files.
// Move-only.
class PrivateBroker {
 public:
  // Starts the broker and waits (bounded) until it accepts connections. The error names the step
  // that failed, with the broker's own output when it ended.
  [[nodiscard]] static std::expected<PrivateBroker, std::string> Start(BrokerOptions options = {});

  // Where clients connect: the broker's port, or its front's with mqtt311_only.
  std::uint16_t Port() const;
  // "mqtt://127.0.0.1:PORT", or "mqtts://127.0.0.1:PORT" with tls.
  std::string Url() const;
  // The file of the CA's certificate (PEM) that signed the broker's; "" without tls.
  const std::string& CaFile() const { return ca_file_; }
  const BrokerOptions& Options() const { return options_; }
  // With mqtt311_only: the protocol level of every CONNECT the front has read, in arrival order
  // (4 for 3.1.1, 5 for MQTT 5).
  std::vector<int> ConnectVersions() const;

  // Ends the broker (SIGTERM; SIGKILL if it lingers) and reaps it.
  [[nodiscard]] std::expected<void, std::string> Stop();
  // Stops the broker if it runs, then starts it again on the same port with the same files.
  [[nodiscard]] std::expected<void, std::string> Restart();

 private:
  PrivateBroker() = default;
  [[nodiscard]] std::expected<void, std::string> Run();

  class Front;

  BrokerOptions options_;
  std::shared_ptr<Front> front_;  // with mqtt311_only
  util::TempDir dir_;
  std::uint16_t port_ = 0;
  std::string ca_file_;
  util::Child child_;  // declared after dir_: the broker ends before its files go
};

// A client of the tests with its own network thread, on a clean session unless it names one.
// Move-only.
class TestClient {
 public:
  // Connects to broker with its credentials (and its CA with tls) and waits for the broker to
  // accept; the error says why it did not. With a session name: the client id, on a session
  // that is not clean (the broker keeps its subscriptions and queues messages for it while it is
  // away). The client connects again by itself when the connection is lost.
  [[nodiscard]] static std::expected<TestClient, std::string> Connect(
      const PrivateBroker& broker, milliseconds wait = kDefaultWait,
      const std::string& session = "");
  TestClient(TestClient&&) noexcept;
  TestClient& operator=(TestClient&&) noexcept;
  ~TestClient();

  // Subscribes at QoS 1 and waits for the broker's acknowledgement.
  [[nodiscard]] std::expected<void, std::string> Subscribe(const std::string& topic,
                                                           milliseconds wait = kDefaultWait);
  // Publishes at QoS 1 (retained: the broker keeps it for later subscribers) and waits for the
  // broker's acknowledgement.
  [[nodiscard]] std::expected<void, std::string> Publish(const std::string& topic,
                                                         const std::string& payload,
                                                         milliseconds wait = kDefaultWait,
                                                         bool retained = false);
  // The next message received on topic, in arrival order; nullopt when none came within timeout.
  std::optional<std::string> Next(const std::string& topic, milliseconds timeout = kDefaultWait);

  struct State;

 private:
  explicit TestClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace speakd::testing
