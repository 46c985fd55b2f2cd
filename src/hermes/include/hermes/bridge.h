// Texts to speak that arrive on an MQTT broker, in the Hermes topics of home-automation voice
// systems: a say on hermes/tts/say is spoken through the service's own road and answered on
// hermes/tts/sayFinished (and hermes/error/tts when it failed or was refused).
//
// Nothing of the MQTT client library is loaded or initialised until Bridge::Start: a service
// without a broker never maps it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "hermes/messages.h"

namespace speakd::hermes {

struct BrokerEndpoint {
  bool tls = false;
  std::string host;  // a name or an address; an IPv6 address without its brackets
  std::uint16_t port = 0;
};

// "mqtt://host[:port]" (1883) or "mqtts://host[:port]" (8883); an IPv6 host in brackets; nothing
// after the port but an optional "/". A user or password in the URL is refused (they belong in
// SPEAKD_MQTT_USERNAME / SPEAKD_MQTT_PASSWORD). The error says what is wrong and does not repeat
// the URL or any part of it.
[[nodiscard]] std::expected<BrokerEndpoint, std::string> ParseBrokerUrl(std::string_view url);

struct BrokerSettings {
  // Every member has an initializer, so designated initializers may leave any of them out.
  std::string url{};                   // SPEAKD_MQTT_URL, already checked with ParseBrokerUrl
  std::string username{}, password{};  // empty: none; the password is never logged
  std::string ca_file{};               // mqtts: the CA bundle; empty: the system's roots
  std::string site_id = "default";     // SPEAKD_SITE_ID
  std::string host_name{};  // for the client id "speakd-<site>-<host>"; empty: gethostname
  // SPEAKD_HA_DISCOVERY: the discovery prefix of a home-automation hub; empty: none is published.
  std::string discovery_prefix{};
  std::string version{};  // the program's, in the discovery messages
  // The longest text a say may carry (SPEAKD_MAX_TEXT with pieces).
  std::size_t max_text = kMaxSynthesisText;
};

// Speaks one text through speakd's road; the error is the text an HTTP caller would be told.
using SayFunction = std::function<std::expected<void, std::string>(const std::string& text)>;

// The outcome of one say: nothing when it was spoken whole, else the error the broker is told.
using SayOutcome = std::expected<void, std::string>;
using SayDone = std::function<void(SayOutcome)>;

// The service's one queue, as the bridge hands it says and stops.
struct SayQueue {
  // Takes say into its place in the speaking order now and returns at once; done is called
  // exactly once with the outcome, from any thread. When it refuses the say, done is never called
  // and the error is the text the broker is told.
  std::function<std::expected<void, std::string>(const SayMessage& say, SayDone done)> submit;
  // On a message on speakd/<siteId>/stop and speakd/<siteId>/clear.
  std::function<void()> stop, clear;
  // On a message on speakd/<siteId>/volume/set: the error is the refusal the broker is told.
  std::function<std::expected<void, std::string>(std::string_view payload)> volume{};
  // The JSON of speakd/<siteId>/state, as it is now.
  std::function<std::string()> state{};
};

// The broker connection on its own thread and a speaking thread that takes the accepted
// messages in arrival order and calls say for each; results are published on
// hermes/tts/sayFinished (and hermes/error/tts on failure).
//
// The network thread never waits for a say, so a long playback cannot cost the connection its
// keep-alives. Each time the broker cannot be reached, refuses the client or goes away, the
// network thread tries again after 1 s, then 2 s, 4 s ... at most 60 s (1 s again once the broker
// has accepted it); one record at level error when an outage starts (or a connection is lost),
// one at level info, "mqtt: connected to <url>", once the subscription stands and says can
// arrive. A malformed say is recorded at level error and answered on hermes/error/tts, never
// spoken; a say for another site is ignored without a record, and a retained one (published
// before this connection, perhaps long ago) with a warning.
//
// The bridge speaks MQTT 5 and asks for a Maximum Packet Size of 64 KiB: the broker drops a
// larger message for this board instead of sending it. A broker that speaks only MQTT 3.1.1
// refuses that CONNECT; the bridge then speaks 3.1.1 to it at once (without a record) and from
// then on, and refuses a message over 65536 bytes before parsing it: "message is over 65536
// bytes", recorded and answered on hermes/error/tts with a null id (for every site: its siteId
// is not read either). An answer due while the broker is away is queued for the next connection
// (one warning record each).
class Bridge {
 public:
  // Initialises libmosquitto, starts the threads and returns at once: a broker that is down is
  // retried in the background (1 s doubling to 60 s). Fails only on a setting libmosquitto
  // refuses (e.g. an unreadable CA file) or when a thread cannot be started.
  [[nodiscard]] static std::expected<std::unique_ptr<Bridge>, std::string> Start(
      BrokerSettings settings, SayFunction say);
  // The same with the service's queue: each accepted say joins it at once, from the network thread
  // (the bridge's speaking thread is not started), so it keeps its place among texts from other
  // ways in; at most 10000 of them are outstanding (taken and not yet answered), beyond which the
  // next is refused as above. The bridge also subscribes to speakd/<siteId>/stop and
  // speakd/<siteId>/clear (a retained message there is ignored with a warning, as a retained
  // say is); not when the site id cannot be part of a topic ("+", "#", not UTF-8), which would
  // make the broker refuse them and hermes/tts/say with them. At a stop it waits up to 2 s for
  // the outcomes still due and sends them.
  //
  // With the queue, the board has its own topics too (same condition on the site id):
  // speakd/<siteId>/say and /alert take a text (ParseBoardSay) into the queue as a say of this
  // site is taken, answered alike; /volume/set is handed to queue.volume (a retained set is
  // applied: it is the volume wanted); speakd/<siteId>/state (retained) gets queue.state once
  // each connection is subscribed, after each volume set and at each StateChanged; and
  // speakd/<siteId>/availability (retained) is "online" once subscribed, "offline" at a clean
  // stop and, as the connection's will, when the connection is lost without one. With a
  // discovery prefix, the discovery messages (discovery.h) are published retained once each
  // connection is subscribed and again each time "online" arrives on <prefix>/status.
  [[nodiscard]] static std::expected<std::unique_ptr<Bridge>, std::string> Start(
      BrokerSettings settings, SayQueue queue);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;
  // Stops both threads (a say in progress finishes and its result is sent; those still waiting
  // are dropped), disconnects, destroys the client and cleans up libmosquitto.
  ~Bridge();

  // Publishes the state now (queue.state) when connected; nothing is queued while the broker is
  // away, since each connection publishes it anyway. The function may be called from any thread
  // and outlive the bridge (it then does nothing); it must not be called with a lock held that
  // queue.state takes.
  std::function<void()> StateNotifier() const;

  struct State;

 private:
  explicit Bridge(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace speakd::hermes
