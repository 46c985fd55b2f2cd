// The Hermes messages of text to speech as speakd reads and writes them: what a say asks, whether
// it is for this board, and the two answers. Pure functions, no broker involved.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "speaker/announcement.h"
#include "speaker/pieces.h"

namespace speakd::hermes {

inline constexpr std::string_view kSayTopic = "hermes/tts/say";
inline constexpr std::string_view kSayFinishedTopic = "hermes/tts/sayFinished";
inline constexpr std::string_view kErrorTopic = "hermes/error/tts";

// speakd's own topics for the board of site: "speakd/<site>/stop" stops the text being spoken,
// "speakd/<site>/clear" that one and every text waiting. Any payload.
inline std::string StopTopic(std::string_view site) {
  return "speakd/" + std::string(site) + "/stop";
}
inline std::string ClearTopic(std::string_view site) {
  return "speakd/" + std::string(site) + "/clear";
}

// The board's other topics: a text to speak ("say", and "alert" at priority alert), the service
// voice's volume ("volume/set"), its state (retained JSON) and whether it is online
// ("availability": "online" or "offline", retained).
inline std::string BoardTopic(std::string_view site, std::string_view leaf) {
  return "speakd/" + std::string(site) + "/" + std::string(leaf);
}
inline constexpr std::string_view kOnline = "online";
inline constexpr std::string_view kOffline = "offline";

// What a say asks: the text, and the ids its answers carry back. An absent key (or a JSON null)
// is nullopt. The priority and the chime are speakd's own keys, which other Hermes clients ignore.
struct SayMessage {
  std::string text;
  std::optional<std::string> site_id{}, id{}, session_id{};
  Priority priority = Priority::normal;
  bool chime = true;  // false: no chime before this text
  bool operator==(const SayMessage&) const = default;
};

// The payload of a message on hermes/tts/say: a JSON object with a string "text" of at most
// max_text bytes and, optionally, the strings "siteId", "id" and "sessionId", the string "priority"
// ("alert", "normal" or "low"; empty is normal) and the boolean "chime" (a null is as absent).
// Other keys ("lang", "volume", ...) are ignored whatever they hold. The error is the reason it
// was refused, one of: "not JSON", "not a JSON object", "no text", "text is not a string", "text
// is over 1023 bytes" (max_text's number), "siteId is not a string", "id is not a string",
// "sessionId is not a string", "priority must be alert, normal or low", "chime must be true or
// false".
[[nodiscard]] std::expected<SayMessage, std::string> ParseSay(
    std::string_view payload, std::size_t max_text = kMaxSynthesisText);

// The payload of a message on speakd/<site>/say (and /alert): when it starts with "{", a JSON
// object as ParseSay reads it (its siteId is not looked at: the topic names the board); else the
// text itself, which must be UTF-8 ("text is not UTF-8") of at most max_text bytes ("text is
// over 1023 bytes"). priority is the alert topic's: it goes over the payload's own.
[[nodiscard]] std::expected<SayMessage, std::string> ParseBoardSay(
    std::string_view payload, std::optional<Priority> priority = std::nullopt,
    std::size_t max_text = kMaxSynthesisText);

// The siteId and id of a payload that ParseSay refused, each where it is a string: the refusal is
// then answered with that id, and not at all when the say was for another site.
struct Addressing {
  std::optional<std::string> site_id{}, id{};
};
Addressing ReadAddressing(std::string_view payload);

// Whether a say addressed to site_id (nullopt: every site) is for the board of site.
inline bool IsForSite(const std::optional<std::string>& site_id, std::string_view site) {
  return !site_id || *site_id == site;
}

// {"id":...,"siteId":...,"sessionId":...}, on hermes/tts/sayFinished when a say is done; an
// absent id or sessionId is null. site is this board's.
std::string FinishedPayload(const std::optional<std::string>& id, std::string_view site,
                            const std::optional<std::string>& session_id);

// {"error":...,"siteId":...,"id":...}, on hermes/error/tts when a say failed or was refused; an
// absent id is null. Bytes that are not UTF-8 become U+FFFD in both answers.
std::string ErrorPayload(std::string_view error, std::string_view site,
                         const std::optional<std::string>& id);

}  // namespace speakd::hermes
