// The discovery messages that make a home-automation hub (Home Assistant's MQTT integration)
// show a board as one device with its entities: speak and alert (notify), stop and clear
// (button), the volume (number), whether it speaks (binary_sensor), the waiting texts and the
// last error (sensor). Pure functions, no broker involved.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace speakd::hermes {

struct DiscoveryMessage {
  std::string topic;    // <prefix>/<component>/speakd_<node>/<object>/config
  std::string payload;  // the entity's JSON object
};

// Who the board is in them: its site id, its host name and the program's version.
struct BoardIdentity {
  std::string_view prefix, site, host, version;
};

// The id a hub may use in a topic and an identifier: each byte of site or host outside
// [A-Za-z0-9_-] becomes "_", so that "living room" gives "living_room".
std::string DiscoveryNode(std::string_view text);

// One message per entity, each with the same device block (identifiers
// ["speakd_<site>_<host>"], name "speakd <site>", model "speakd", sw_version), the origin block,
// a unique_id made of the device's identifier and the object (the same at every start on the
// same host) and speakd/<site>/availability; the commands and the state are on the board's topics.
std::vector<DiscoveryMessage> DiscoveryMessages(const BoardIdentity& board);

// The topic Home Assistant announces its start on ("online"): <prefix>/status.
inline std::string DiscoveryStatusTopic(std::string_view prefix) {
  return std::string(prefix) + "/status";
}

}  // namespace speakd::hermes
