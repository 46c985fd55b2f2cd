/*
 * Reads say payloads into SayMessage and writes the two answers as JSON. ParseSay stops at the
 * first fault it meets; ParseBoardSay goes in front of it for the board's own topics and takes
 * plain text as well; ReadAddressing picks what ids it can from a payload. Bad JSON is reported
 * through return values, not exceptions.
 */
#include "hermes/messages.h"

#include <nlohmann/json.hpp>

#include "util/utf8.h"

namespace speakd::hermes {
namespace {

using nlohmann::json;

// Non-throwing: a payload that is not JSON is "discarded".
json Parse(std::string_view payload) { return json::parse(payload, nullptr, false); }

// The string under key: nullopt when it is absent or null, an error when it is something else.
std::expected<std::optional<std::string>, std::string> OptionalString(const json& object,
                                                                      const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::unexpected(std::string(key) + " is not a string");
  return it->get<std::string>();
}

// Only an absent value becomes null; an empty string stays "".
nlohmann::ordered_json StringOrNull(const std::optional<std::string>& value) {
  if (value) return *value;
  return nullptr;
}

// The ordered type keeps keys as they were assigned, and -1 puts all on one line. Without the
// replace handler, dump would throw on bytes that are not UTF-8.
std::string Dump(const nlohmann::ordered_json& object) {
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Checks one rune at a time; an empty string counts as valid.
bool IsUTF8(std::string_view s) {
  while (!s.empty()) {
    const utf8::Rune r = utf8::Decode(s);
    if (!r.valid) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

std::string OverTheLimit(std::size_t max_text) {
  return "text is over " + std::to_string(max_text) + " bytes";
}

}  // namespace

std::expected<SayMessage, std::string> ParseSay(std::string_view payload, std::size_t max_text) {
  const json object = Parse(payload);
  if (object.is_discarded()) return std::unexpected("not JSON");
  if (!object.is_object()) return std::unexpected("not a JSON object");
  const auto text = object.find("text");
  if (text == object.end()) return std::unexpected("no text");
  if (!text->is_string()) return std::unexpected("text is not a string");
  SayMessage say{.text = text->get<std::string>()};
  if (say.text.size() > max_text) return std::unexpected(OverTheLimit(max_text));
  // The pointers lead into say, and the order decides which error is given when several ids are
  // wrong: siteId comes first.
  for (auto [key, field] : {std::pair{"siteId", &say.site_id},
                            {"id", &say.id},
                            {"sessionId", &say.session_id}}) {
    auto value = OptionalString(object, key);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  if (const auto priority = object.find("priority");
      priority != object.end() && !priority->is_null()) {
    // A priority that is not a string is passed on as "?", so it gets the same refusal as an
    // unknown word; get would throw on it.
    auto parsed = ParsePriority(priority->is_string() ? priority->get<std::string>() : "?");
    if (!parsed) return std::unexpected(parsed.error());
    say.priority = *parsed;
  }
  if (const auto chime = object.find("chime"); chime != object.end() && !chime->is_null()) {
    if (!chime->is_boolean()) return std::unexpected("chime must be true or false");
    say.chime = chime->get<bool>();
  }
  return say;
}

std::expected<SayMessage, std::string> ParseBoardSay(std::string_view payload,
                                                     std::optional<Priority> priority,
                                                     std::size_t max_text) {
  std::expected<SayMessage, std::string> say;
  // The first byte alone decides: "{hello" is refused as not JSON, while " {}" with a leading
  // space is spoken as text.
  if (payload.starts_with('{')) {
    say = ParseSay(payload, max_text);
    // With no site id, IsForSite holds for any board, so a siteId naming another one cannot turn
    // this say away.
    if (say) say->site_id.reset();
  } else if (!IsUTF8(payload)) {
    return std::unexpected("text is not UTF-8");
  } else if (payload.size() > max_text) {
    return std::unexpected(OverTheLimit(max_text));
  } else {
    // An empty payload gets here too and gives a say with an empty text.
    say = SayMessage{.text = std::string(payload)};
  }
  if (say && priority) say->priority = *priority;
  return say;
}

Addressing ReadAddressing(std::string_view payload) {
  const json object = Parse(payload);
  // A discarded parse is not an object either, so this covers bad JSON as well.
  if (!object.is_object()) return {};
  Addressing addressing;
  for (auto [key, field] : {std::pair{"siteId", &addressing.site_id}, {"id", &addressing.id}}) {
    // Each key stands alone: {"siteId":"x","id":5} gives the site and leaves the id absent.
    if (auto value = OptionalString(object, key)) *field = std::move(*value);
  }
  return addressing;
}

std::string FinishedPayload(const std::optional<std::string>& id, std::string_view site,
                            const std::optional<std::string>& session_id) {
  nlohmann::ordered_json object;
  object["id"] = StringOrNull(id);
  object["siteId"] = site;
  object["sessionId"] = StringOrNull(session_id);
  return Dump(object);
}

std::string ErrorPayload(std::string_view error, std::string_view site,
                         const std::optional<std::string>& id) {
  nlohmann::ordered_json object;
  object["error"] = error;
  object["siteId"] = site;
  object["id"] = StringOrNull(id);
  return Dump(object);
}

}  // namespace speakd::hermes
