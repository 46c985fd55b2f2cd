/*
 * Turns a board's identity into a hub's config messages, one topic and JSON payload per entity.
 * Values shared by the entities (node, device block, origin, availability and state topics) are
 * built once at the top. The lambda entity starts an object with the common keys, the caller
 * chains the entity's own, and add puts it under its topic and closes the JSON. Keys are written
 * in call order and nothing is kept between calls, so the same board gives the same bytes.
 */
#include "hermes/discovery.h"

#include <initializer_list>
#include <tuple>
#include <utility>

#include "hermes/messages.h"
#include "util/json_string.h"

namespace speakd::hermes {
namespace {

// A JSON object written by hand, key by key, in the order given.
class Object {
 public:
  // Key and value both go through AppendJSONString, which quotes and escapes them, so a quote in a
  // site id cannot end the string early.
  Object& String(std::string_view key, std::string_view value) {
    Key(key);
    util::AppendJSONString(out_, value);
    return *this;
  }
  Object& Number(std::string_view key, int value) {
    Key(key);
    out_ += std::to_string(value);
    return *this;
  }
  // value: JSON already.
  Object& Raw(std::string_view key, std::string_view value) {
    Key(key);
    // Nothing is quoted or checked here: "false" stays a boolean and the result of another Done
    // nests as an object, while a bare word would spoil the whole payload.
    out_ += value;
    return *this;
  }
  std::string Done() const { return out_ + '}'; }

 private:
  void Key(std::string_view key) {
    // Size 1 means that only the opening brace is there, so the first key gets no comma: {"a":1
    // and then ,"b":2.
    out_ += out_.size() == 1 ? "" : ",";
    util::AppendJSONString(out_, key);
    out_ += ':';
  }
  std::string out_ = "{";
};

}  // namespace

// Works on bytes, not characters: a two-byte UTF-8 letter becomes "__". Different names can give
// one id, as "a b" and "a.b" both give "a_b"; an empty text stays empty.
std::string DiscoveryNode(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
    if (!word) c = '_';
  }
  return out;
}

std::vector<DiscoveryMessage> DiscoveryMessages(const BoardIdentity& board) {
  const std::string node = "speakd_" + DiscoveryNode(board.site);
  // Site "living room" on host "pi.local" gives "speakd_living_room_pi_local"; each unique_id adds
  // its object to that, such as "_stop".
  const std::string device_id = node + "_" + DiscoveryNode(board.host);
  std::string identifiers = "[";
  util::AppendJSONString(identifiers, device_id);
  identifiers += ']';
  const std::string device = Object()
                                 .Raw("identifiers", identifiers)
                                 .String("name", "speakd " + std::string(board.site))
                                 .String("model", "speakd")
                                 .String("sw_version", board.version)
                                 .Done();
  const std::string origin =
      Object().String("name", "speakd").String("sw_version", board.version).Done();
  // The site goes in unchanged here, unlike in node: these are the topics the board itself uses,
  // so "living room" keeps its space.
  const std::string availability = BoardTopic(board.site, "availability");
  const std::string state = BoardTopic(board.site, "state");

  // The keys every entity has, then its own.
  const auto entity = [&](std::string_view name, std::string_view object) {
    Object o;
    o.String("name", name)
        .String("unique_id", device_id + "_" + std::string(object))
        .String("availability_topic", availability)
        .String("payload_available", kOnline)
        .String("payload_not_available", kOffline)
        .Raw("device", device)
        .Raw("origin", origin)
        .Number("qos", 1);
    return o;
  };
  std::vector<DiscoveryMessage> out;
  const auto add = [&](std::string_view component, std::string_view object, Object o) {
    out.push_back({std::string(board.prefix) + "/" + std::string(component) + "/" + node + "/" +
                       std::string(object) + "/config",
                   o.Done()});
  };
  // notify.send_message publishes the message as it is: the say topic speaks it.
  for (const auto& [name, object, leaf] : {std::tuple{"Speak", "speak", "say"},
                                           std::tuple{"Alert", "alert", "alert"}}) {
    // The chain returns a reference to entity's temporary, so std::move saves a copy into add. The
    // object is "speak" but its topic leaf is "say". Texts are not retained, since the bridge
    // ignores a retained say.
    add("notify", object,
        std::move(entity(name, object).String("command_topic", BoardTopic(board.site, leaf))
                      .Raw("retain", "false")));
  }
  // One word serves as both object and topic leaf, so renaming it changes the unique_id and the
  // command topic together.
  for (const auto& [name, object] : {std::pair{"Stop", "stop"}, std::pair{"Clear", "clear"}}) {
    add("button", object,
        std::move(entity(name, object)
                      .String("command_topic", BoardTopic(board.site, object))
                      .String("payload_press", "PRESS")
                      .Raw("retain", "false")));
  }
  // The value is read from key "volume" of the state JSON, so whatever writes that state must keep
  // this key, as well as "speaking", "waiting" and "last_error" used below.
  add("number", "volume",
      std::move(entity("Volume", "volume")
                    .String("command_topic", BoardTopic(board.site, "volume/set"))
                    .String("state_topic", state)
                    .String("value_template", "{{ value_json.volume }}")
                    .Number("min", 0)
                    .Number("max", 15)
                    .Number("step", 1)
                    .String("mode", "slider")
                    // Kept by the broker, so that the board applies it again at its next start.
                    .Raw("retain", "true")));
  // The template turns the JSON boolean into a word, which must equal payload_on or payload_off
  // exactly.
  add("binary_sensor", "speaking",
      std::move(entity("Speaking", "speaking")
                    .String("state_topic", state)
                    .String("value_template", "{{ 'ON' if value_json.speaking else 'OFF' }}")
                    .String("payload_on", "ON")
                    .String("payload_off", "OFF")
                    .String("device_class", "sound")));
  add("sensor", "waiting",
      std::move(entity("Waiting texts", "waiting")
                    .String("state_topic", state)
                    .String("value_template", "{{ value_json.waiting }}")
                    .String("state_class", "measurement")));
  add("sensor", "last_error",
      std::move(entity("Last error", "last_error")
                    .String("state_topic", state)
                    .String("value_template", "{{ value_json.last_error }}")
                    .String("entity_category", "diagnostic")));
  return out;
}

}  // namespace speakd::hermes
