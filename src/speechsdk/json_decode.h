// Reading the service's JSON answers into records, with the rules every answer shares: keys match
// without regard to letter case, unknown keys are ignored, null leaves a field as it is, and a
// value of the wrong type fails the decoding.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "speechsdk/error.h"
#include "util/ascii.h"

namespace speechsdk::internal {

using Json = nlohmann::ordered_json;  // keeps the answer's key order, so later keys win

// Parses body as a JSON object for the record called record. JSON null gives nullopt (the record
// stays empty); anything else that is not an object fails, as does text that is not JSON.
[[nodiscard]] inline Result<std::optional<Json>> ParseObject(std::string_view body,
                                                             std::string_view record) {
  Json json;
  try {
    json = Json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error(e.what()));
  }
  if (json.is_null()) return std::optional<Json>();
  if (!json.is_object()) {
    return std::unexpected(Error(std::string("json: cannot decode ") + json.type_name() + " into " +
                                 std::string(record)));
  }
  return std::optional<Json>(std::move(json));
}

// The error for a value of the wrong type under record.key.
inline Error WrongType(const Json& value, std::string_view record, std::string_view key,
                       std::string_view type) {
  return Error(std::string("json: cannot decode ") + value.type_name() + " into " +
               std::string(record) + "." + std::string(key) + " of type " + std::string(type));
}

// The text fields of a record: each wire key with the member it fills.
template <class Record>
using TextFields = std::span<const std::pair<std::string_view, std::string Record::*>>;

// Fills the text field of r whose key is key (letter case ignored) from value. A key that names
// no field and a null value change nothing; any other value that is not text fails.
template <class Record>
[[nodiscard]] Status DecodeTextField(Record& r, TextFields<Record> fields, std::string_view record,
                                     std::string_view key, const Json& value) {
  for (const auto& [name, member] : fields) {
    if (!speakd::util::EqualsIgnoreCase(key, name)) continue;
    if (value.is_string()) {
      r.*member = value.get<std::string>();
    } else if (!value.is_null()) {
      return std::unexpected(WrongType(value, record, name, "string"));
    }
    break;
  }
  return {};
}

}  // namespace speechsdk::internal
