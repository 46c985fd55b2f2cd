#include "hermes/bridge.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backoff.h"
#include "hermes/discovery.h"
#include "hermes/messages.h"
#include "library.h"
#include "logger/logger.h"
#include "util/system_error.h"

namespace speakd::hermes {
namespace {

using std::chrono::steady_clock;

// A board has little memory: at most this many texts wait to be spoken.
constexpr std::size_t kMaxWaiting = 10000;
constexpr int kQos = 1;
// Also how long a connection attempt may go without an answer before it counts as failed.
constexpr int kKeepAliveSeconds = 30;
// One mosquitto_loop waits at most this long for the network, so a stop is seen that soon.
constexpr int kLoopMilliseconds = 100;
// At a stop: how long the results still unsent and the goodbye may take to go out.
constexpr auto kFlushTime = std::chrono::seconds(2);
// The largest message the broker may send this board (the CONNECT's Maximum Packet Size), and the
// largest say read from a broker that speaks only MQTT 3.1.1, which has no such bound. A say is a
// short text, and the library reads every message whole before handing it on.
constexpr int kMaxMessageBytes = 64 * 1024;

// Set on each bridge's network thread, the one whose library records explain a failed attempt.
thread_local bool on_network_thread = false;

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

}  // namespace

struct Bridge::State {
  // Where the outcomes of the says handed to the service's queue are answered. The queue calls
  // their dones from its own thread, possibly after the bridge has gone: they then answer nothing.
  struct Answers {
    std::mutex mu;
    std::condition_variable idle;
    State* state = nullptr;       // guarded by mu; null once the bridge stops
    std::size_t outstanding = 0;  // guarded by mu: taken by the queue, not yet answered
  };

  BrokerSettings settings;
  BrokerEndpoint endpoint;
  SayFunction say;  // the bridge's own speaking thread calls it; or, without it, the queue
  SayQueue queue;
  std::shared_ptr<Answers> answers = std::make_shared<Answers>();
  std::string stop_topic, clear_topic;   // the queue's only
  bool controls = false;                 // stop_topic and clear_topic are subscribed
  // With controls, the board's own topics; status_topic only with a discovery prefix.
  std::string say_topic, alert_topic, volume_topic, state_topic, availability_topic, status_topic;
  std::string host;  // the host name of the client id and the discovery messages
  // Subscribed and not yet disconnected: the state may be published.
  std::atomic<bool> online = false;
  const MosquittoLibrary* mq = nullptr;  // set by Configure, before anything else of the library
  mosquitto* client = nullptr;  // thread-safe once threaded_set: published from both threads
  bool library = false;         // mosquitto_lib_init succeeded
  std::thread network, speaker;

  std::mutex mu;
  std::condition_variable network_wake, speaker_wake;
  std::atomic<bool> stop_network = false, stop_speaking = false;  // set under mu
  std::deque<SayMessage> waiting;                                 // guarded by mu
  // Held around each publish (from both threads) and around the change to MQTT 3.1.1, which
  // rewrites the protocol that a publish reads.
  std::mutex publish_mu;

  // The network thread's own; the callbacks run on it, inside mosquitto_loop.
  Backoff backoff;
  int protocol = MQTT_PROTOCOL_V5;  // MQTT_PROTOCOL_V311 once the broker has refused MQTT 5
  bool refused_v5 = false;          // the current attempt's CONNACK: unsupported protocol version
  bool connected = false;         // the broker accepted the current connection
  bool outage_recorded = false;   // the current outage has its record (a loss, or a failed attempt)
  bool disconnected = false;      // the current connection attempt or connection has ended
  std::optional<std::string> why;  // why it ended, when a callback knew better than the loop
  int ended = MOSQ_ERR_SUCCESS;    // the library's code for that end, from the disconnect
  std::string detail;  // the library's first error record of the attempt (OpenSSL's, for one)

  ~State() {
    AwaitAnswers();
    Stop(stop_speaking, speaker_wake, speaker);
    Stop(stop_network, network_wake, network);
    if (client != nullptr) mq->destroy(client);
    if (library) mq->lib_cleanup();
  }

  // A libmosquitto return code as our records word reasons: "connection refused".
  std::string Reason(int rc, int err) const {
    if (rc == MOSQ_ERR_ERRNO && err != 0) return util::SystemReason(err);
    if (rc == MOSQ_ERR_KEEPALIVE) return "no answer from the broker within the keep-alive time";
    std::string text = util::LowerFirst(mq->strerror(rc));
    if (text.ends_with('.')) text.pop_back();
    return text;
  }

  // The outcomes still due from the queue (after the service's stop they come at once) are sent
  // while the connection lasts; any later is dropped.
  void AwaitAnswers() {
    std::unique_lock lock(answers->mu);
    answers->idle.wait_for(lock, kFlushTime, [this] { return answers->outstanding == 0; });
    answers->state = nullptr;
  }

  void Stop(std::atomic<bool>& flag, std::condition_variable& wake, std::thread& thread) {
    {
      const std::lock_guard lock(mu);
      flag = true;
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
  }

  void Publish(std::string_view topic, const std::string& payload, bool retain = false) {
    int rc = MOSQ_ERR_SUCCESS, err = 0;
    {
      const std::lock_guard lock(publish_mu);
      errno = 0;
      rc = mq->publish(client, nullptr, std::string(topic).c_str(),
                       static_cast<int>(payload.size()), payload.data(), kQos, retain);
      err = errno;
    }
    if (rc == MOSQ_ERR_NO_CONN) {
      // At QoS 1 the library keeps what it cannot send yet: once the broker has accepted the next
      // connection, it sends it.
      log::Warning("mqtt: queued a message on", topic, "for the next connection to", settings.url);
    } else if (rc != MOSQ_ERR_SUCCESS) {
      log::Error("mqtt: cannot publish on", std::string(topic) + ":", Reason(rc, err));
    }
  }

  void Refuse(const std::string& reason, const std::optional<std::string>& id,
              std::string_view topic = kSayTopic) {
    log::Error("mqtt: refused a message on", std::string(topic) + ":", reason);
    Publish(kErrorTopic, ErrorPayload(reason, settings.site_id, id));
  }

  // The answers to a say that is done: the error first, so that a listener waiting for
  // sayFinished has seen it by then.
  void Answer(const SayMessage& message, const SayOutcome& said) {
    if (!said) Publish(kErrorTopic, ErrorPayload(said.error(), settings.site_id, message.id));
    Publish(kSayFinishedTopic, FinishedPayload(message.id, settings.site_id, message.session_id));
  }

  // An accepted say joins the service's queue now, in its place among the texts of every way in.
  void Take(SayMessage message) {
    {
      std::unique_lock lock(answers->mu);
      // One being spoken and kMaxWaiting behind it, as with the bridge's own speaking thread.
      if (answers->outstanding > kMaxWaiting) {
        lock.unlock();
        Refuse("too many texts waiting", message.id);
        return;
      }
      ++answers->outstanding;
    }
    const auto answered = [answers = answers] {
      if (--answers->outstanding == 0) answers->idle.notify_all();
    };
    SayDone done = [answers = answers, answered, message](SayOutcome said) {
      const std::lock_guard lock(answers->mu);
      if (answers->state != nullptr) answers->state->Answer(message, said);
      answered();
    };
    std::expected<void, std::string> taken;
    try {
      taken = queue.submit(message, std::move(done));
    } catch (const std::exception& e) {
      taken = std::unexpected(e.what());
    }
    if (!taken) {
      {
        const std::lock_guard lock(answers->mu);
        answered();
      }
      Refuse(taken.error(), message.id);
    }
  }

  static std::string_view Payload(const mosquitto_message& m) {
    if (m.payload == nullptr || m.payloadlen <= 0) return {};
    return {static_cast<const char*>(m.payload), static_cast<std::size_t>(m.payloadlen)};
  }

  // speakd/<siteId>/say and /alert: a text, or a say's JSON object.
  void BoardSay(const mosquitto_message& m, std::optional<Priority> priority) {
    if (m.payloadlen == 0) return;  // a retained message cleared
    if (m.retain) {
      log::Warning("mqtt: ignored a retained message on", std::string(m.topic) + ":",
                   "it was published before this connection");
      return;
    }
    if (m.payloadlen > kMaxMessageBytes) {
      Refuse("message is over " + std::to_string(kMaxMessageBytes) + " bytes", std::nullopt,
             m.topic);
      return;
    }
    auto message = ParseBoardSay(Payload(m), priority, settings.max_text);
    if (!message) {
      const Addressing addressing =
          Payload(m).starts_with('{') ? ReadAddressing(Payload(m)) : Addressing{};
      Refuse(message.error(), addressing.id, m.topic);
      return;
    }
    Take(std::move(*message));
  }

  // speakd/<siteId>/volume/set: a retained set is applied too, being the volume wanted.
  void Volume(const mosquitto_message& m) {
    if (m.payloadlen == 0 || !queue.volume) return;
    if (m.payloadlen > kMaxMessageBytes) {
      Refuse("message is over " + std::to_string(kMaxMessageBytes) + " bytes", std::nullopt,
             m.topic);
      return;
    }
    if (auto set = queue.volume(Payload(m)); !set) {
      Refuse(set.error(), std::nullopt, m.topic);
      return;
    }
    PublishState();
  }

  // speakd/<siteId>/stop and /clear: any payload.
  void Control(const mosquitto_message& m, const std::function<void()>& act) {
    if (m.retain) {
      log::Warning("mqtt: ignored a retained message on", std::string(m.topic) + ":",
                   "it was published before this connection");
      return;
    }
    if (act) act();
  }

  // Speaking thread: the accepted says in arrival order, until a stop.
  void RunSpeaker() {
    for (;;) {
      SayMessage message;
      {
        std::unique_lock lock(mu);
        speaker_wake.wait(lock, [this] { return stop_speaking || !waiting.empty(); });
        if (stop_speaking) return;
        message = std::move(waiting.front());
        waiting.pop_front();
      }
      std::expected<void, std::string> said;
      try {
        said = say(message.text);
      } catch (const std::exception& e) {
        said = std::unexpected(e.what());
      }
      Answer(message, said);
    }
  }

  // Network thread: connection attempts, each followed by the backoff's wait, until a stop.
  void RunNetwork() {
    on_network_thread = true;
    while (!stop_network) {
      if (!Connect()) continue;  // the next attempt follows at once
      if (stop_network) break;
      std::unique_lock lock(mu);
      network_wake.wait_for(lock, backoff.Next(), [this] { return stop_network.load(); });
    }
    if (connected) Goodbye();
  }

  // One attempt, and the connection it makes for as long as it lasts (or until a stop). False
  // when the broker refused MQTT 5: the next attempt, in MQTT 3.1.1, follows at once.
  bool Connect() {
    disconnected = false;
    refused_v5 = false;
    why.reset();
    ended = MOSQ_ERR_SUCCESS;
    detail.clear();
    errno = 0;
    int rc = mq->connect_async(client, endpoint.host.c_str(), endpoint.port, kKeepAliveSeconds);
    int err = errno;
    while (rc == MOSQ_ERR_SUCCESS && !disconnected && !stop_network) {
      errno = 0;
      rc = mq->loop(client, kLoopMilliseconds, 1);
      err = errno;
    }
    if (rc == MOSQ_ERR_SUCCESS && !disconnected) return true;  // stopped
    std::string reason = why ? *why : Reason(rc, err);
    // A broker that speaks only MQTT 3.1.1 answers an MQTT 5 CONNECT "unacceptable protocol
    // version". It is spoken to in 3.1.1 from then on, as it always was: no record, no wait.
    if (refused_v5) {
      const int fallen_back = UseMqtt311();
      if (fallen_back == MOSQ_ERR_SUCCESS) return false;
      reason = "cannot fall back to MQTT 3.1.1: " + Reason(fallen_back, 0);
    }
    // "A TLS error occurred" alone does not say which: OpenSSL's record of it does.
    if ((rc == MOSQ_ERR_TLS || ended == MOSQ_ERR_TLS) && !detail.empty()) {
      reason += " (" + detail + ")";
    }
    if (connected) {
      connected = false;
      outage_recorded = true;  // the loss is the outage's one record: its retries stay silent
      log::Error("mqtt: lost the connection to", settings.url + ":", reason);
    } else if (!outage_recorded) {
      outage_recorded = true;
      log::Error("mqtt: cannot connect to", settings.url + ":", reason);
    }
    return true;
  }

  // libmosquitto keeps the CONNECT properties given to mosquitto_connect_bind_v5 for every later
  // connection of the client. That call would also connect, blocking until the broker answers or
  // the system gives up (minutes, for a host that never answers), so it is given no host: it
  // keeps the properties, connects nowhere and says MOSQ_ERR_INVAL. Every attempt then connects
  // with mosquitto_connect_async, seeing a stop within one loop's wait.
  int KeepConnectProperties(const mosquitto_property* properties) {
    const int rc =
        mq->connect_bind_v5(client, nullptr, endpoint.port, kKeepAliveSeconds, nullptr, properties);
    return rc == MOSQ_ERR_INVAL ? MOSQ_ERR_SUCCESS : rc;
  }

  // The Maximum Packet Size in every MQTT 5 CONNECT: the broker then drops a message for this
  // board that would be larger, instead of sending it.
  int LimitPacketSize() {
    mosquitto_property* properties = nullptr;
    int rc = mq->property_add_int32(&properties, MQTT_PROP_MAXIMUM_PACKET_SIZE,
                                    static_cast<std::uint32_t>(kMaxMessageBytes));
    if (rc == MOSQ_ERR_SUCCESS) rc = KeepConnectProperties(properties);
    mq->property_free_all(&properties);
    return rc;
  }

  // MQTT 3.1.1 has no properties, and the library refuses to connect in it while it keeps some.
  int UseMqtt311() {
    const std::lock_guard lock(publish_mu);
    int rc = KeepConnectProperties(nullptr);
    if (rc == MOSQ_ERR_SUCCESS) {
      rc = mq->int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    }
    if (rc == MOSQ_ERR_SUCCESS) protocol = MQTT_PROTOCOL_V311;
    return rc;
  }

  // A refusal in MQTT 3.1.1's words, which the records have always used ("Connection Refused:
  // not authorised"); an MQTT 5 reason without a counterpart there in the library's words for it.
  std::string Refusal(int rc) const {
    static constexpr std::pair<int, int> kIn311[] = {
        {MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION, CONNACK_REFUSED_PROTOCOL_VERSION},
        {MQTT_RC_CLIENTID_NOT_VALID, CONNACK_REFUSED_IDENTIFIER_REJECTED},
        {MQTT_RC_SERVER_UNAVAILABLE, CONNACK_REFUSED_SERVER_UNAVAILABLE},
        {MQTT_RC_SERVER_BUSY, CONNACK_REFUSED_SERVER_UNAVAILABLE},
        {MQTT_RC_BAD_USERNAME_OR_PASSWORD, CONNACK_REFUSED_BAD_USERNAME_PASSWORD},
        {MQTT_RC_NOT_AUTHORIZED, CONNACK_REFUSED_NOT_AUTHORIZED},
        {MQTT_RC_BANNED, CONNACK_REFUSED_NOT_AUTHORIZED},
    };
    for (const auto& [v5, v311] : kIn311) {
      if (rc == v5) rc = v311;
    }
    std::string text = rc >= 128 ? "Connection Refused: " + util::LowerFirst(mq->reason_string(rc))
                                 : std::string(mq->connack_string(rc));
    if (text.ends_with('.')) text.pop_back();
    return text;
  }

  // At a stop: the results still queued go out, then the DISCONNECT, within kFlushTime.
  void Goodbye() {
    const auto deadline = steady_clock::now() + kFlushTime;
    const auto loop = [&](auto&& more) {
      while (more() && steady_clock::now() < deadline) {
        if (mq->loop(client, 10, 1) != MOSQ_ERR_SUCCESS) return false;
      }
      return true;
    };
    // A clean DISCONNECT drops the will: the board says it is going itself.
    if (controls && online) {
      online = false;
      Publish(availability_topic, std::string(kOffline), true);
    }
    if (!loop([this] { return mq->want_write(client); })) return;
    if (mq->disconnect(client) != MOSQ_ERR_SUCCESS) return;
    loop([this] { return !disconnected; });
  }

  // Callbacks, on the network thread.
  void OnConnect(int rc) {
    if (rc != 0) {
      refused_v5 = protocol == MQTT_PROTOCOL_V5 && rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION;
      why = Refusal(rc);
      return;
    }
    connected = true;
    backoff.Reset();
    // A clean session forgets its subscriptions: this is every connection's first request.
    errno = 0;
    if (const int sub = Subscribe(); sub != MOSQ_ERR_SUCCESS) {
      why = "cannot subscribe to " + std::string(kSayTopic) + ": " + Reason(sub, errno);
      // A connection that hears nothing is of no use: end it and try again later. When not even
      // the DISCONNECT can be sent, the attempt ends here (the next one closes the socket).
      if (mq->disconnect(client) != MOSQ_ERR_SUCCESS) disconnected = true;
    }
  }

  // hermes/tts/say first, then with the service's queue the board's own topics (and the hub's
  // status topic), in one request.
  std::vector<std::string> Topics() const {
    std::vector<std::string> topics{std::string(kSayTopic)};
    if (!controls) return topics;
    for (const std::string* t : {&stop_topic, &clear_topic, &say_topic, &alert_topic,
                                 &volume_topic, &status_topic}) {
      if (!t->empty()) topics.push_back(*t);
    }
    return topics;
  }
  int Subscribe() {
    if (!controls) return mq->subscribe(client, nullptr, std::string(kSayTopic).c_str(), kQos);
    const std::vector<std::string> names = Topics();
    std::vector<char*> topics;
    for (const std::string& t : names) topics.push_back(const_cast<char*>(t.c_str()));
    return mq->subscribe_multiple(client, nullptr, static_cast<int>(topics.size()), topics.data(),
                                  kQos, 0, nullptr);
  }

  // The board's retained topics once a connection is subscribed: online, the state, and the
  // discovery messages.
  void Announce() {
    Publish(availability_topic, std::string(kOnline), true);
    online = true;
    PublishState();
    Discover();
  }
  void PublishState() {
    if (!online || !queue.state) return;
    Publish(state_topic, queue.state(), true);
  }
  void Discover() {
    if (settings.discovery_prefix.empty()) return;
    for (const DiscoveryMessage& m : DiscoveryMessages({.prefix = settings.discovery_prefix,
                                                         .site = settings.site_id,
                                                         .host = host,
                                                         .version = settings.version})) {
      Publish(m.topic, m.payload, true);
    }
  }

  // The connection is recorded once the says can arrive on it (so that a listener to the records
  // knows when a publish reaches this board).
  void OnSubscribe(int count, const int* granted) {
    // 0x80 is the broker's refusal (an access rule, for one); it would refuse again.
    if (count < 1 || granted[0] > 2) {
      log::Error("mqtt: connected to", settings.url, "but the broker refused the subscription to",
                 kSayTopic);
      return;
    }
    // Says are heard without them: the connection stands.
    const std::vector<std::string> topics = Topics();
    for (int i = 1; i < count && static_cast<std::size_t>(i) < topics.size() && controls; ++i) {
      if (granted[i] > 2) {
        log::Error("mqtt: connected to", settings.url, "but the broker refused the subscription to",
                   topics[static_cast<std::size_t>(i)]);
      }
    }
    if (controls) Announce();
    log::Info("mqtt: connected to", settings.url);
  }

  void OnDisconnect(int rc) {
    disconnected = true;
    online = false;
    ended = rc;
    // An MQTT 5 broker that ends the connection says why (a reason code of 128 or more, where the
    // library's own codes are small); one of 3.1.1 just closes it, which the records have always
    // called a lost connection, and still do.
    if (rc >= 128) rc = MOSQ_ERR_CONN_LOST;
    if (rc != MOSQ_ERR_SUCCESS && !why) why = Reason(rc, 0);
  }

  void OnMessage(const mosquitto_message& m) {
    if (m.topic == nullptr) return;
    if (controls && m.topic == stop_topic) return Control(m, queue.stop);
    if (controls && m.topic == clear_topic) return Control(m, queue.clear);
    if (controls && m.topic == say_topic) return BoardSay(m, std::nullopt);
    if (controls && m.topic == alert_topic) return BoardSay(m, Priority::alert);
    if (controls && m.topic == volume_topic) return Volume(m);
    if (controls && !status_topic.empty() && m.topic == status_topic) {
      // The hub has (re)started and forgotten what it was not kept for it: tell it again.
      if (Payload(m) == kOnline) Discover();
      return;
    }
    if (std::string_view(m.topic) != kSayTopic) return;
    // An empty message is how a retained say is cleared (mosquitto_pub -r -n): the broker passes
    // it on to the subscribers, and it asks nothing of them.
    if (m.payloadlen == 0) return;
    // A retained say was published before this connection, possibly long ago: it is stale.
    if (m.retain) {
      log::Warning("mqtt: ignored a retained message on", std::string(kSayTopic) + ":",
                   "it was published before this connection");
      return;
    }
    // An MQTT 5 broker sends nothing larger; one that speaks only 3.1.1 may, and the library has
    // read it whole by now. It is refused unread, never costing the parse's many times its size;
    // its siteId and id stay unread too, so every board on that broker answers it.
    if (m.payloadlen > kMaxMessageBytes) {
      Refuse("message is over " + std::to_string(kMaxMessageBytes) + " bytes", std::nullopt);
      return;
    }
    const std::string_view payload(static_cast<const char*>(m.payload),
                                   static_cast<std::size_t>(m.payloadlen));
    auto message = ParseSay(payload, settings.max_text);
    if (!message) {
      // A say for another board is that board's to refuse.
      const Addressing addressing = ReadAddressing(payload);
      if (IsForSite(addressing.site_id, settings.site_id)) Refuse(message.error(), addressing.id);
      return;
    }
    if (!IsForSite(message->site_id, settings.site_id)) return;
    if (queue.submit) return Take(std::move(*message));
    {
      std::unique_lock lock(mu);
      if (waiting.size() >= kMaxWaiting) {
        lock.unlock();
        Refuse("too many texts waiting", message->id);
        return;
      }
      waiting.push_back(std::move(*message));
    }
    speaker_wake.notify_one();
  }

  // C callbacks: nothing may be thrown through libmosquitto.
  template <typename F>
  static void Guard(void* state, F&& f) {
    try {
      f(*static_cast<State*>(state));
    } catch (const std::exception& e) {
      log::Error("mqtt: message handling failed:", e.what());
    }
  }
  void SetCallbacks() {
    mq->connect_callback_set(client, [](mosquitto*, void* s, int rc) {
      Guard(s, [rc](State& state) { state.OnConnect(rc); });
    });
    mq->subscribe_callback_set(client, [](mosquitto*, void* s, int, int count, const int* granted) {
      Guard(s, [count, granted](State& state) { state.OnSubscribe(count, granted); });
    });
    mq->disconnect_callback_set(client, [](mosquitto*, void* s, int rc) {
      Guard(s, [rc](State& state) { state.OnDisconnect(rc); });
    });
    mq->message_callback_set(client, [](mosquitto*, void* s, const mosquitto_message* m) {
      Guard(s, [m](State& state) { state.OnMessage(*m); });
    });
    // Only the network thread connects, so the errors worth keeping are logged on it.
    mq->log_callback_set(client, [](mosquitto*, void* s, int level, const char* text) {
      if (level != MOSQ_LOG_ERR || text == nullptr || !on_network_thread) return;
      Guard(s, [text](State& state) {
        if (state.detail.empty()) state.detail = text;
      });
    });
  }

  // Everything libmosquitto must accept before the threads start; the error says what it refused.
  std::expected<void, std::string> Configure() {
    auto library_functions = LoadMosquitto();
    if (!library_functions) return std::unexpected(library_functions.error());
    mq = *library_functions;
    const auto check = [this](int rc, std::string_view what) -> std::expected<void, std::string> {
      if (rc == MOSQ_ERR_SUCCESS) return {};
      return std::unexpected(std::string(what) + ": " + Reason(rc, errno));
    };
    errno = 0;
    if (auto ok = check(mq->lib_init(), "cannot initialise the MQTT library"); !ok) return ok;
    library = true;
    host = settings.host_name.empty() ? HostName() : settings.host_name;
    const std::string client_id = "speakd-" + settings.site_id + "-" + host;
    errno = 0;
    client = mq->new_client(client_id.c_str(), /*clean_session=*/true, this);
    if (client == nullptr) {
      return std::unexpected("cannot create the MQTT client: " + util::SystemReason(errno));
    }
    std::expected<void, std::string> ok =
        check(mq->threaded_set(client, true), "cannot make the MQTT client threaded");
    if (ok) {
      ok = check(mq->int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5),
                 "cannot choose MQTT 5");
    }
    if (ok) ok = check(LimitPacketSize(), "cannot ask for a maximum packet size");
    if (ok && !settings.username.empty()) {
      ok = check(
          mq->username_pw_set(client, settings.username.c_str(),
                              settings.password.empty() ? nullptr : settings.password.c_str()),
          "cannot use the MQTT user name");
    }
    if (ok && endpoint.tls && !settings.ca_file.empty()) {
      ok = check(mq->tls_set(client, settings.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr),
                 "cannot use the CA file " + settings.ca_file);
    } else if (ok && endpoint.tls) {
      ok = check(mq->int_option(client, MOSQ_OPT_TLS_USE_OS_CERTS, 1),
                 "cannot use the system's CA certificates");
    }
    if (ok && endpoint.tls) {
      // The defaults already, said out loud: the broker's certificate and its name are checked.
      ok = check(mq->tls_opts_set(client, /*SSL_VERIFY_PEER=*/1, nullptr, nullptr),
                 "cannot require the broker's certificate");
      if (ok) ok = check(mq->tls_insecure_set(client, false), "cannot check the host name");
    }
    // A site id that cannot be part of a topic ("+", "#", not UTF-8) would make the broker
    // refuse the whole subscription: its board then hears the says alone, as it always has.
    controls = queue.submit && mq->pub_topic_check(stop_topic.c_str()) == MOSQ_ERR_SUCCESS &&
               mq->validate_utf8(stop_topic.c_str(), static_cast<int>(stop_topic.size())) ==
                   MOSQ_ERR_SUCCESS;
    if (ok && controls) {
      // Sent by the broker when the connection ends without a DISCONNECT (a kill, a pulled plug).
      const std::string offline(kOffline);
      ok = check(mq->will_set(client, availability_topic.c_str(), static_cast<int>(offline.size()),
                              offline.data(), kQos, true),
                 "cannot set the MQTT will");
    }
    if (ok) SetCallbacks();
    return ok;
  }
};

Bridge::Bridge(std::unique_ptr<State> state) : state_(std::move(state)) {}

Bridge::~Bridge() = default;

std::function<void()> Bridge::StateNotifier() const {
  return [answers = state_->answers] {
    const std::lock_guard lock(answers->mu);
    if (answers->state != nullptr) answers->state->PublishState();
  };
}

namespace {

std::expected<std::unique_ptr<Bridge::State>, std::string> NewState(BrokerSettings settings) {
  auto endpoint = ParseBrokerUrl(settings.url);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto state = std::make_unique<Bridge::State>();
  state->settings = std::move(settings);
  state->endpoint = std::move(*endpoint);
  return state;
}

}  // namespace

std::expected<std::unique_ptr<Bridge>, std::string> Bridge::Start(BrokerSettings settings,
                                                                  SayQueue queue) {
  auto made = NewState(std::move(settings));
  if (!made) return std::unexpected(made.error());
  auto state = std::move(*made);
  state->queue = std::move(queue);
  state->stop_topic = StopTopic(state->settings.site_id);
  state->clear_topic = ClearTopic(state->settings.site_id);
  const std::string& site = state->settings.site_id;
  state->say_topic = BoardTopic(site, "say");
  state->alert_topic = BoardTopic(site, "alert");
  state->volume_topic = BoardTopic(site, "volume/set");
  state->state_topic = BoardTopic(site, "state");
  state->availability_topic = BoardTopic(site, "availability");
  if (!state->settings.discovery_prefix.empty()) {
    state->status_topic = DiscoveryStatusTopic(state->settings.discovery_prefix);
  }
  state->answers->state = state.get();
  if (auto configured = state->Configure(); !configured) {
    return std::unexpected(configured.error());
  }
  try {
    state->network = std::thread([s = state.get()] { s->RunNetwork(); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("cannot start the MQTT threads: ") + e.what());
  }
  return std::unique_ptr<Bridge>(new Bridge(std::move(state)));
}

std::expected<std::unique_ptr<Bridge>, std::string> Bridge::Start(BrokerSettings settings,
                                                                  SayFunction say) {
  auto made = NewState(std::move(settings));
  if (!made) return std::unexpected(made.error());
  auto state = std::move(*made);
  state->say = std::move(say);
  if (auto configured = state->Configure(); !configured) {
    return std::unexpected(configured.error());
  }
  try {
    state->network = std::thread([s = state.get()] { s->RunNetwork(); });
    state->speaker = std::thread([s = state.get()] { s->RunSpeaker(); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("cannot start the MQTT threads: ") + e.what());
  }
  return std::unique_ptr<Bridge>(new Bridge(std::move(state)));
}

}  // namespace speakd::hermes
